// Loaded by WebKit into each web process of the shell's context. The web view's navigation
// policy is not told which frame a navigation is for; here the page knows: while the main frame
// loads a new document, the page's address is that document's, and its first request goes out
// through the page's send-request. One that is not of our scheme is never sent, so no outside
// answer holds the page (WebKit stops every load of the old document while the main frame waits)
// and no outside server learns of it. Frames, the settings preview among them, load as before.
// The module also starts the web process's audio set-up (audio_warmup.cpp).
#include "navigation_guard.hpp"

#include "audio_warmup.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string& our_scheme() {
    static std::string scheme;
    return scheme;
}

std::string_view without_fragment(std::string_view uri) {
    return uri.substr(0, uri.find('#'));
}

bool is_ours(std::string_view uri) {
    const std::string& scheme = our_scheme();
    return uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme && uri[scheme.size()] == ':';
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer) {
    // A redirect's request is the policy's to judge: it carries the frame's fetch metadata.
    if (redirected)
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    const char* document = webkit_web_page_get_uri(page);
    if (!uri || !document || is_ours(uri) || without_fragment(uri) != without_fragment(document))
        return FALSE;
    // Cancelling the request here (returning TRUE) would make the engine commit an empty document
    // in the main frame; an address no scheme answers makes the navigation fail, and the old
    // document stays as it was.
    const std::string refused = std::string(yvo::shell::kRefusedScheme) + ":" + uri;
    webkit_uri_request_set_uri(request, refused.c_str());
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    // The shell hands over our scheme and GStreamer's options from its command line.
    const char* scheme = nullptr;
    std::vector<std::string> gst_options;
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sas)"))) {
        g_autoptr(GVariantIter) options = nullptr;
        g_variant_get(data, "(&sas)", &scheme, &options);
        for (const char* option = nullptr; g_variant_iter_loop(options, "&s", &option);)
            gst_options.emplace_back(option);
    }
    yvo::shell::start_audio_warmup(std::move(gst_options));
    // Without our scheme nothing can be told apart; every page then stays as the policy leaves it.
    if (!scheme || !*scheme)
        return;
    our_scheme() = scheme;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
