// The engine sets up GStreamer lazily, on the page's thread, at the first node of the first audio
// context in a web process: reading (or, in a new home, building) the plugin registry and loading
// the output's plugins held the page 0.3-0.9 s. Done here first, on a thread of its own while the
// page loads, the engine's own set-up finds GStreamer initialised and its plugins in memory.
#include "audio_warmup.hpp"

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace {

// The elements the engine's audio output is made of; loading a feature loads its plugin.
constexpr const char* kOutputElements[] = {"appsrc", "autoaudiosink", "audioconvert", "audioresample",
                                           "clocksync"};

void load_feature(GstPluginFeature* feature) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(feature))
        gst_object_unref(loaded);
}

gpointer warm_up(gpointer data) {
    const std::unique_ptr<std::vector<std::string>> options(static_cast<std::vector<std::string>*>(data));
    // The engine's own initialisation after this one returns at once, so the command-line options
    // are given here; the environment's settings (GST_DEBUG, GST_REGISTRY...) are read either way.
    int argc = static_cast<int>(options->size()) + 1;
    char** argv = g_new0(char*, argc + 1);
    argv[0] = g_strdup(g_get_prgname() ? g_get_prgname() : "yvo-web-process");
    for (int i = 1; i < argc; ++i)
        argv[i] = g_strdup((*options)[i - 1].c_str());
    char** owned = static_cast<char**>(g_memdup2(argv, sizeof(char*) * (argc + 1)));
    const bool initialised = gst_init_check(&argc, &argv, nullptr);
    // gst_init_check takes its options out of argv; the strings themselves are ours.
    g_free(argv);
    g_strfreev(owned);
    if (!initialised)
        return nullptr;
    for (const char* name : kOutputElements)
        if (GstElementFactory* factory = gst_element_factory_find(name)) {
            load_feature(GST_PLUGIN_FEATURE(factory));
            gst_object_unref(factory);
        }
    // The sink the automatic one will choose: the audio sink of the highest rank.
    GList* sinks = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, GST_RANK_MARGINAL);
    sinks = g_list_sort(sinks, gst_plugin_feature_rank_compare_func);
    if (sinks)
        load_feature(GST_PLUGIN_FEATURE(sinks->data));
    gst_plugin_feature_list_free(sinks);
    return nullptr;
}

} // namespace

namespace yvo::shell {

void start_audio_warmup(std::vector<std::string> gst_options) {
    auto* options = new std::vector<std::string>(std::move(gst_options));
    g_thread_unref(g_thread_new("yvo-audio-warmup", &warm_up, options));
}

} // namespace yvo::shell
