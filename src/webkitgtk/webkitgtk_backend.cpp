// WebKitGTK 4.1 / GTK 3 backend of the web-view layer.
#include "../shell/web_view.hpp"

#include "end_signals.hpp"
#include "gtk_dialogs.hpp"
#include "navigation_guard.hpp"
#include "software_gl.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <iostream>
#include <memory>

namespace yvo::shell {

namespace {

template <typename T> struct GObjectDeleter {
    void operator()(T* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// An address as a diagnostic line shows it: a data: URL may be megabytes long.
std::string shown_address(const char* uri) {
    std::string s = uri ? uri : "";
    return s.size() > 120 ? s.substr(0, 120) + "..." : s;
}

// A refused request of a page is said on standard error, the first five of each kind per window:
// a page that keeps asking must not flood it.
void report_refusal(int& reported, const std::string& what) {
    if (reported >= 5)
        return;
    ++reported;
    std::cerr << "[shell] " << what << (reported == 5 ? "; further ones are not reported" : "") << "\n";
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The directory of the module the web processes load: "web-process" beside the executable, else
// where the build put it.
std::string web_process_dir() {
    g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe) {
        g_autofree char* dir = g_path_get_dirname(exe);
        g_autofree char* beside = g_build_filename(dir, "web-process", nullptr);
        if (g_file_test(beside, G_FILE_TEST_IS_DIR))
            return beside;
    }
    return YVO_WEB_PROCESS_DIR;
}

// The command line the program was started with, its name first. The program takes nothing from
// it; the engine's own options on it (GTK's, GStreamer's) are the engine's.
std::vector<std::string> process_command_line() {
    std::vector<std::string> out;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr))
        return out;
    for (gsize at = 0; at < length;) {
        const std::string_view arg(contents + at);
        out.emplace_back(arg);
        at += arg.size() + 1;
    }
    g_free(contents);
    return out;
}

// GStreamer's own options on the command line ("--gst-debug=..."); the web processes' GStreamer is
// meant to take them.
std::vector<std::string> gstreamer_options() {
    std::vector<std::string> out;
    for (const auto& arg : process_command_line())
        if (starts_with(arg, "--gst-"))
            out.push_back(arg);
    return out;
}

// GTK's own options on the command line (--display, --class, --gtk-debug, ...) go to GTK, which
// leaves every other argument alone and never stops the start for one.
bool start_gtk() {
    std::vector<std::string> given = process_command_line();
    std::vector<char*> argv;
    for (auto& arg : given)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;
    char** args = argv.data();
    return argc > 0 ? gtk_init_check(&argc, &args) : gtk_init_check(nullptr, nullptr);
}

class GioUrlOpener : public UrlOpener {
  public:
    bool open(const std::string& url, std::string& error) override {
        g_autoptr(GError) err = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
            return true;
        error = err ? err->message : "no handler for the address";
        return false;
    }
};

class GtkBackend;

class GtkShellWindow : public Window {
  public:
    GtkShellWindow(GtkBackend& backend, const WindowSetup& setup, WebKitWebContext* context);
    ~GtkShellWindow() override;

    std::string label() const override { return label_; }
    std::shared_ptr<const Menu> menu() const override { return menu_; }
    void set_menu(std::shared_ptr<const Menu> menu) override;
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(window_));
        return t ? t : "";
    }
    void inner_size(int& width, int& height) const override {
        width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
        height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    }
    void run_script(const std::string& body, std::function<void(bool, std::string)> done) override;
    void snapshot_png(const std::string& path, std::function<void(bool, std::string)> done) override;
    void close() override {
        if (window_)
            gtk_window_close(GTK_WINDOW(window_));
    }
    void load_start_page() override {
        if (view_)
            webkit_web_view_load_uri(view_, start_url_.c_str());
    }
    void show_message(const std::string& title, const std::string& text, const std::string& detail,
                      const std::string& again_label, std::function<void()> again) override;

    WebKitWebView* view() const { return view_; }
    bool alive() const { return window_ != nullptr; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    // The document the main frame shows: the view's own address already names a navigation that
    // has only started, and our page's calls must not be judged by an answer still to come.
    const std::string& committed_uri() const { return committed_uri_; }

  private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
    void repaint_soon();
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self);
    // A main-frame navigation away from our pages was refused; a web address the user asked for
    // goes to the system's browser instead.
    void refused_main_frame(const std::string& uri, bool gesture, bool redirected);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self);
    bool is_ours(const std::string& uri) const { return starts_with(uri, origin_ + "/") || uri == origin_; }
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self);

    GtkBackend& backend_;
    std::string label_;
    std::string origin_;
    std::function<void(const std::string&)> open_external_;
    std::function<void(Window&)> on_load_finished_;
    // Recent web addresses asked for and whether a user gesture asked, for the main frame's
    // response decision, which no longer knows.
    std::deque<std::pair<std::string, bool>> web_navigations_;
    std::string committed_uri_;
    bool committed_this_load_ = false;
    int dialogs_refused_ = 0;
    int logins_refused_ = 0;
    int prints_refused_ = 0;
    std::string start_url_;
    std::function<void(Window&, WebProcessEnd)> on_web_process_ended_;
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GPtr<WebKitUserContentManager> ucm_;
    std::shared_ptr<const Menu> menu_;
    guint repaint_source_ = 0;
    int repaints_left_ = 0;
};

class GtkResponder : public SchemeResponder {
  public:
    explicit GtkResponder(WebKitURISchemeRequest* req) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
    ~GtkResponder() override {
        // A responder that never answered must not leave the web view waiting on a dead request.
        if (req_) {
            g_autoptr(GError) err =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "request abandoned");
            webkit_uri_scheme_request_finish_error(req_.get(), err);
        }
    }

    void respond(int status, const std::string& content_type, const HeaderList& headers,
                 std::string body) override {
        if (!req_)
            return;
        auto* owned = new std::string(std::move(body));
        g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        const gsize size = g_bytes_get_size(bytes);
        GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        GPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : headers)
            soup_message_headers_append(h, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), h); // takes ownership
        webkit_uri_scheme_request_finish_with_response(req_.get(), response.get());
        req_.reset();
    }

    void drop() override {
        // Held unanswered, the request and its body would stay in memory until the process ends.
        fail("request dropped");
    }

    void fail(const std::string& reason) override {
        if (!req_)
            return;
        g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, reason.c_str());
        webkit_uri_scheme_request_finish_error(req_.get(), err);
        req_.reset();
    }

  private:
    GPtr<WebKitURISchemeRequest> req_;
};

struct ReplyDeleter {
    void operator()(WebKitScriptMessageReply* p) const {
        if (p)
            webkit_script_message_reply_unref(p);
    }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyDeleter>;

class GtkChannelResponder : public ChannelResponder {
  public:
    GtkChannelResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~GtkChannelResponder() override {
        // The page's promise must not wait on an answer that can no longer come.
        if (reply_)
            webkit_script_message_reply_return_error_message(reply_.get(), "request abandoned");
    }

    void respond(const std::string& json) override {
        if (!reply_)
            return;
        GPtr<JSCValue> value(jsc_value_new_from_json(context_.get(), json.c_str()));
        if (value)
            webkit_script_message_reply_return_value(reply_.get(), value.get());
        else
            webkit_script_message_reply_return_error_message(reply_.get(), "unreadable answer");
        reply_.reset();
    }

    void drop() override {
        if (reply_)
            webkit_script_message_reply_return_error_message(reply_.get(), "message dropped");
        reply_.reset();
    }

  private:
    ReplyPtr reply_;
    GPtr<JSCContext> context_;
};

class GtkBackend : public Backend {
  public:
    ~GtkBackend() override { windows_.clear(); }

    bool init(const BackendConfig& config, std::string& error) override {
        // Before GTK starts threads that may read the environment, and before any web process.
        choose_painting_for_gl();
        if (!start_gtk()) {
            error = "cannot open a display for the window";
            return false;
        }
        GPtr<WebKitWebsiteDataManager> manager(
            webkit_website_data_manager_new("base-data-directory", config.data_dir.c_str(),
                                            "base-cache-directory", config.cache_dir.c_str(), nullptr));
        context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
        // Nothing a page or a frame offers is ever saved: files leave through the save dialog only.
        g_signal_connect(context_.get(), "download-started", G_CALLBACK(&GtkBackend::on_download_started),
                         nullptr);
        if (config.navigation_guard)
            g_signal_connect(context_.get(), "initialize-web-extensions",
                             G_CALLBACK(&GtkBackend::on_initialize_web_process), this);
        return true;
    }

    void register_scheme(const std::string& scheme, SchemeHandler handler) override {
        handlers_.push_back(std::make_unique<SchemeHandler>(std::move(handler)));
        webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBackend::on_scheme_request,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        scheme_handler_ = handlers_.back().get();
        scheme_ = scheme;
    }

    void register_message_channel(const std::string& name, const std::string& world,
                                  ChannelHandler handler) override {
        channel_name_ = name;
        channel_world_ = world;
        channel_handler_ = std::make_unique<ChannelHandler>(std::move(handler));
    }

    const std::string& channel_name() const { return channel_name_; }
    const std::string& channel_world() const { return channel_world_; }

    void channel_message(GtkShellWindow& from, JSCValue* value, WebKitScriptMessageReply* reply);

    Window* create_window(const WindowSetup& setup, std::string& error) override {
        if (!context_) {
            error = "the web view is not initialised";
            return nullptr;
        }
        windows_.push_back(std::make_unique<GtkShellWindow>(*this, setup, context_.get()));
        return windows_.back().get();
    }

    std::vector<Window*> windows() const override {
        std::vector<Window*> out;
        for (const auto& w : windows_)
            out.push_back(w.get());
        return out;
    }

    int run(std::function<void()> on_ready) override {
        on_ready_ = std::move(on_ready);
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            [](gpointer self) -> gboolean {
                auto* b = static_cast<GtkBackend*>(self);
                if (b->on_ready_)
                    b->on_ready_();
                if (!b->quitting_ && b->windows_.empty())
                    b->quit(0);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // A logout, a service stop or Ctrl-C ends the loop as closing the window does, so what
        // the shell does after it (the keyring writes still waiting) still runs.
        if (!end_signals_)
            end_signals_ = std::make_unique<EndSignals>([this] { quit(0); }, kWayOutBound);
        if (!quitting_)
            gtk_main();
        return exit_code_;
    }

    void quit(int code) override {
        if (!quitting_) {
            exit_code_ = code;
            quitting_ = true;
            begin_ending(EndCause::asked);
            if (gtk_main_level() > 0)
                gtk_main_quit();
        }
    }

    void on_ending(std::function<void(EndCause)> fn) override { on_ending_ = std::move(fn); }

    void post_main(std::function<void()> fn) override {
        auto* job = new std::function<void()>(std::move(fn));
        // Always queued: an "invoke" could run the task on the calling worker thread whenever the
        // main thread is not inside the loop (at shutdown), and web-view calls belong to the main thread.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                try {
                    (*static_cast<std::function<void()>*>(p))();
                } catch (const std::exception& e) {
                    std::cerr << "[shell] main-thread task failed: " << e.what() << "\n";
                }
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    DialogProvider& dialogs() override {
        if (!dialogs_)
            dialogs_ = make_gtk_dialog_provider([this]() -> GtkWindow* {
                return windows_.empty() ? nullptr : windows_.front()->gtk_window();
            });
        return *dialogs_;
    }
    UrlOpener& url_opener() override { return opener_; }

    void window_destroyed(GtkShellWindow* w) {
        // The last window is gone from the screen: the program ends from here on.
        if (std::none_of(windows_.begin(), windows_.end(), [](const auto& p) { return p->alive(); }))
            begin_ending(EndCause::window_closed);
        // Deferred: the window object is still on the stack of its own signal handler.
        post_main([this, w] {
            windows_.erase(
                std::remove_if(windows_.begin(), windows_.end(), [w](const auto& p) { return p.get() == w; }),
                windows_.end());
            if (windows_.empty())
                quit(exit_code_);
        });
    }

  private:
    void begin_ending(EndCause cause) {
        if (end_signals_)
            end_signals_->way_out_began();
        if (ending_)
            return;
        ending_ = true;
        if (on_ending_)
            on_ending_(cause);
    }

    static void on_initialize_web_process(WebKitWebContext* context, gpointer self_ptr) {
        auto* self = static_cast<GtkBackend*>(self_ptr);
        const std::string dir = web_process_dir();
        g_autofree char* module = g_build_filename(dir.c_str(), "libyvo_navigation_guard.so", nullptr);
        if (!g_file_test(module, G_FILE_TEST_IS_REGULAR)) {
            // The window still keeps to its own pages, refusing an outside page at its answer; only
            // the page's own loads are held while that answer is awaited.
            std::cerr << "[shell] " << module
                      << " is missing: a navigation to an outside address is refused only at its answer\n";
            return;
        }
        webkit_web_context_set_web_extensions_directory(context, dir.c_str());
        // The module sets GStreamer up before the engine does, so it is also the one that must
        // take GStreamer's own options given to this program ("--gst-..."), as the engine would.
        GVariantBuilder gst_options;
        g_variant_builder_init(&gst_options, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& option : gstreamer_options())
            g_variant_builder_add(&gst_options, "s", option.c_str());
        webkit_web_context_set_web_extensions_initialization_user_data(
            context, g_variant_new("(sas)", self->scheme_.c_str(), &gst_options));
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        WebKitURIRequest* request = webkit_download_get_request(download);
        std::cerr << "[shell] refused a download of "
                  << shown_address(request ? webkit_uri_request_get_uri(request) : nullptr) << "\n";
        // Should the engine still ask where to save it, it gets no place.
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, char*, gpointer) -> gboolean {
                             webkit_download_cancel(d);
                             return TRUE;
                         }),
                         nullptr);
        webkit_download_cancel(download);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        auto* b = static_cast<GtkBackend*>(self);
        auto responder = std::make_unique<GtkResponder>(request);
        try {
            SchemeRequest req;
            req.uri = webkit_uri_scheme_request_get_uri(request);
            const char* method = webkit_uri_scheme_request_get_http_method(request);
            req.method = method ? method : "GET";
            if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
                soup_message_headers_foreach(
                    h,
                    [](const char* name, const char* value, gpointer list) {
                        static_cast<HeaderList*>(list)->emplace_back(lower(name), value);
                    },
                    &req.headers);
            }
            if (req.method == "POST") {
                // Taken here, on the main thread; reading it is plain stream reading, which the
                // shell may do on a worker so a large body never holds the event loop.
                std::shared_ptr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request),
                                                   [](GInputStream* s) {
                                                       if (s)
                                                           g_object_unref(s);
                                                   });
                req.read_body = [body](std::size_t limit, std::string& out) {
                    out.clear();
                    if (!body)
                        return BodyRead::complete;
                    char buf[65536];
                    for (;;) {
                        gsize n = 0;
                        g_autoptr(GError) err = nullptr;
                        const bool ok =
                            g_input_stream_read_all(body.get(), buf, sizeof buf, &n, nullptr, &err);
                        if (!ok) {
                            std::cerr << "[shell] a call's body could not be read: "
                                      << (err ? err->message : "unknown error") << "\n";
                            std::string().swap(out);
                            return BodyRead::failed;
                        }
                        if (out.size() + n > limit) {
                            std::string().swap(out); // gives the memory back now
                            return BodyRead::too_large;
                        }
                        out.append(buf, n);
                        if (n < sizeof buf)
                            return BodyRead::complete;
                    }
                };
            }
            WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
            if (view) {
                for (const auto& w : b->windows_)
                    if (w->view() == view) {
                        req.window_label = w->label();
                        req.page_uri = w->committed_uri();
                    }
            }
            (*b->scheme_handler_)(std::move(req), std::move(responder));
        } catch (const std::exception& e) {
            std::cerr << "[shell] request failed: " << e.what() << "\n";
        }
    }

    GPtr<WebKitWebContext> context_;
    std::vector<std::unique_ptr<SchemeHandler>> handlers_;
    SchemeHandler* scheme_handler_ = nullptr;
    std::vector<std::unique_ptr<GtkShellWindow>> windows_;
    std::string scheme_;
    std::string channel_name_;
    std::string channel_world_;
    std::unique_ptr<ChannelHandler> channel_handler_;
    std::unique_ptr<DialogProvider> dialogs_;
    GioUrlOpener opener_;
    std::function<void()> on_ready_;
    std::function<void(EndCause)> on_ending_;
    int exit_code_ = 0;
    bool quitting_ = false;
    bool ending_ = false;
    std::unique_ptr<EndSignals> end_signals_;
};

GtkShellWindow::GtkShellWindow(GtkBackend& backend, const WindowSetup& setup, WebKitWebContext* context)
    : backend_(backend), label_(setup.config->label), origin_(setup.origin),
      open_external_(setup.open_external), on_load_finished_(setup.on_load_finished),
      start_url_(setup.start_url), on_web_process_ended_(setup.on_web_process_ended) {
    const WindowConfig& c = *setup.config;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), c.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), c.width, c.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), c.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), c.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window_), c.closable);
    if (c.centred)
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (setup.icon &&
        setup.icon->rgba.size() == static_cast<std::size_t>(setup.icon->width * setup.icon->height * 4)) {
        g_autoptr(GBytes) px = g_bytes_new(setup.icon->rgba.data(), setup.icon->rgba.size());
        GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, setup.icon->width,
                                                         setup.icon->height, setup.icon->width * 4));
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
    }

    ucm_.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* ucm = ucm_.get();
    if (!backend_.channel_name().empty()) {
        // Connected before the name is registered, so no message can arrive unheard.
        const std::string signal = "script-message-with-reply-received::" + backend_.channel_name();
        g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkShellWindow::on_channel_message), this);
        // Only in the bridge's world: the page's world and every frame's have no such channel.
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                ucm, backend_.channel_name().c_str(), backend_.channel_world().c_str()))
            std::cerr << "[shell] cannot register the message channel " << backend_.channel_name() << "\n";
    }
    const std::string pattern = origin_ + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    for (const auto& source : setup.bridge_scripts) {
        WebKitUserScript* script = webkit_user_script_new_for_world(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            backend_.channel_world().c_str(), allow, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    for (const auto& source : setup.page_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    // The live audio needs an AudioContext that runs without a user gesture.
    GPtr<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         ucm, "website-policies", policies.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A document the page cache keeps after a navigation is frozen with its IndexedDB
    // transactions open; the next document's writers then wait on them for good. The window
    // shows one document and never goes back to an earlier one, so nothing is kept.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkShellWindow::on_uri_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShellWindow::on_load_failed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShellWindow::on_script_dialog), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(&GtkShellWindow::on_authenticate), this);
    g_signal_connect(view_, "print", G_CALLBACK(&GtkShellWindow::on_print), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(box_, c.min_width, c.min_height);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    if (c.focused)
        gtk_window_present(GTK_WINDOW(window_));
    webkit_web_view_load_uri(view_, setup.start_url.c_str());
}

GtkShellWindow::~GtkShellWindow() {
    if (repaint_source_)
        g_source_remove(repaint_source_);
    if (ucm_)
        g_signal_handlers_disconnect_by_data(ucm_.get(), this);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_)
            g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
    }
}

void GtkShellWindow::set_menu(std::shared_ptr<const Menu> menu) {
    menu_ = std::move(menu);
    if (menubar_) {
        gtk_widget_destroy(menubar_);
        menubar_ = nullptr;
    }
    // A menu bar takes room only when there is something in it.
    if (menu_ && !menu_->items.empty()) {
        menubar_ = gtk_menu_bar_new();
        for (const auto& item : menu_->items)
            gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), gtk_menu_item_new_with_label(item.c_str()));
        gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
        gtk_widget_show_all(menubar_);
    }
}

void GtkShellWindow::run_script(const std::string& body, std::function<void(bool, std::string)> done) {
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, std::string)>> cb(
                static_cast<std::function<void(bool, std::string)>*>(data));
            g_autoptr(GError) err = nullptr;
            GPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err));
            if (!value) {
                (*cb)(false, err ? err->message : "script failed");
                return;
            }
            g_autofree char* json = jsc_value_to_json(value.get(), 0);
            (*cb)(true, json ? json : "null");
        },
        cb);
}

void GtkShellWindow::snapshot_png(const std::string& path, std::function<void(bool, std::string)> done) {
    struct Job {
        std::string path;
        std::function<void(bool, std::string)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            g_autoptr(GError) err = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (!surface) {
                job->done(false, err ? err->message : "snapshot failed");
                return;
            }
            const auto status = cairo_surface_write_to_png(surface, job->path.c_str());
            cairo_surface_destroy(surface);
            job->done(status == CAIRO_STATUS_SUCCESS, cairo_status_to_string(status));
        },
        new Job{path, std::move(done)});
}

namespace {

std::string scheme_of(const std::string& uri) {
    return lower(uri.substr(0, uri.find(':')));
}

bool is_web(const std::string& uri) {
    const std::string scheme = scheme_of(uri);
    return scheme == "http" || scheme == "https";
}

// What a navigation's request is for, once the engine has filled in its fetch metadata ("document"
// for the main frame, "iframe" for a frame); empty when it has not, as on a navigation's first request.
std::string fetch_destination(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    return dest ? lower(dest) : std::string{};
}

// A response the engine would save as a file instead of showing it.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers)
        return false;
    g_autofree char* disposition = nullptr;
    return soup_message_headers_get_content_disposition(headers, &disposition, nullptr) && disposition &&
           g_ascii_strcasecmp(disposition, "attachment") == 0;
}

} // namespace

void GtkShellWindow::refused_main_frame(const std::string& uri, bool gesture, bool redirected) {
    // The address the user asked for, not where an answer on the way sent it: the browser follows
    // that itself.
    std::string asked = uri;
    for (auto it = web_navigations_.rbegin(); it != web_navigations_.rend(); ++it)
        if (it->first == uri || redirected) {
            asked = it->first;
            gesture = gesture || it->second;
            break;
        }
    std::cerr << "[shell] the window stays on its own page instead of " << shown_address(uri.c_str()) << "\n";
    if (gesture && is_web(asked) && open_external_)
        open_external_(asked);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri_c = webkit_uri_request_get_uri(request);
        const std::string uri = uri_c ? uri_c : "";
        const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
        // The engine says which frame a navigation is for only once its request has been out: a
        // redirect carries the fetch metadata of the request that was redirected.
        const bool redirect = webkit_navigation_action_is_redirect(action) != FALSE;
        const std::string dest = redirect ? fetch_destination(request) : std::string{};
        if (dest == "document") {
            // Our own scheme never redirects, so this main frame was already on its way to another
            // address: wherever the answer points, the window stays where it is.
            webkit_policy_decision_ignore(decision);
            self->refused_main_frame(uri, gesture, true);
            return TRUE;
        }
        if (self->is_ours(uri)) {
            // Our scheme never redirects: a redirect into our origin is an outside answer's, and the
            // page it would make is not one the window can trust.
            if (!redirect)
                return FALSE;
            webkit_policy_decision_ignore(decision);
            std::cerr << "[shell] refused an outside redirect to " << shown_address(uri_c) << "\n";
            return TRUE;
        }
        if (is_web(uri)) {
            // A frame may show the web. The main frame's first request is stopped in the web process
            // before it leaves (the policy is not told the frame); its answer is refused as well.
            if (!redirect) {
                self->web_navigations_.emplace_back(uri, gesture);
                if (self->web_navigations_.size() > 16)
                    self->web_navigations_.pop_front();
            }
            return FALSE;
        }
        if (scheme_of(uri) == "data" || uri == "about:srcdoc")
            return FALSE; // a frame's own document; the main frame is refused them by the web view
        // Anything else (about:blank, blob:, file:, mailto:, ws:, view-source:, unknown schemes)
        // would replace our page in the main frame with nothing to come back from, and no frame of
        // the interface needs one.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri_c = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
        const std::string uri = uri_c ? uri_c : "";
        if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) {
            // A frame's answer that would be saved as a file is not taken at all.
            if (!is_attachment(webkit_response_policy_decision_get_response(r)))
                return FALSE;
            std::cerr << "[shell] refused a download of " << shown_address(uri_c) << "\n";
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (self->is_ours(uri))
            return FALSE;
        // The main frame never leaves our origin: the bridge and its key stay with our pages.
        webkit_policy_decision_ignore(decision);
        self->refused_main_frame(uri, false, false);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*,
                                        gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    // The web process stopped the main frame's first request to an outside address before it left.
    static const std::string refused = std::string(kRefusedScheme) + ":";
    if (uri && starts_with(uri, refused))
        self->refused_main_frame(uri + refused.size(), false, false);
    // The web view's own error page would stand in the main frame at the failed address: ours stays.
    return uri && !self->is_ours(uri) ? TRUE : FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
        self->committed_this_load_ = false;
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->committed_this_load_ = true;
        const char* uri = webkit_web_view_get_uri(view);
        self->committed_uri_ = uri ? uri : "";
        if (!self->is_ours(self->committed_uri_)) {
            // Some way past the checks above (a redirect to data: is never asked about): the main
            // frame shows nothing but our pages, so the start page comes back.
            std::cerr << "[shell] the main frame showed " << shown_address(uri)
                      << " instead of a page of ours; loading the start page again\n";
            self->load_start_page();
        }
        return;
    }
    if (event == WEBKIT_LOAD_FINISHED)
        self->repaint_soon();
    // A load that was refused or failed before it showed anything ends too; only a page of ours
    // that the main frame now shows counts as loaded.
    if (event == WEBKIT_LOAD_FINISHED && self->committed_this_load_ && self->on_load_finished_ &&
        self->is_ours(self->committed_uri_))
        self->on_load_finished_(*self);
}

gboolean GtkShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    // No page and no frame puts up a box of its own over the window: a confirm answers no, a
    // prompt nothing, and leaving a page is never held up by one.
    const char* kind = "alert";
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        kind = "confirm";
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        kind = "prompt";
        break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        kind = "beforeunload";
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
    default:
        break;
    }
    report_refusal(self->dialogs_refused_, std::string("a page's ") + kind + "() box was not shown");
    return TRUE;
}

gboolean GtkShellWindow::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                         gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    // The interface asks for no login anywhere. Left to the engine, a frame's server would put up a
    // login box of its own wording over the whole window and get what the user types into it; the
    // request is refused instead, as by a user who pressed Cancel, and the frame's load ends there.
    const char* host = webkit_authentication_request_get_host(request);
    report_refusal(self->logins_refused_, std::string("a login asked for by ") +
                                              (host && *host ? host : "a server") + " was refused");
    webkit_authentication_request_cancel(request);
    return TRUE;
}

gboolean GtkShellWindow::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    // Nothing of the interface prints. Left to the engine, any frame's window.print() would put
    // GTK's print dialog over the window, unasked, and hold that frame's scripts until it closed.
    report_refusal(self->prints_refused_, "a page's print() was refused");
    return TRUE;
}

void GtkShellWindow::on_uri_changed(GObject*, GParamSpec*, gpointer self_ptr) {
    static_cast<GtkShellWindow*>(self_ptr)->repaint_soon();
}

// Under Xvfb with CPU painting the window has been seen to keep showing a frame of an earlier
// page after a route change until the pointer moved: the web view had painted the new page but
// GTK drew nothing new. A page switch therefore queues a few redraws of the view over the next
// second, by which time the new page has painted.
void GtkShellWindow::repaint_soon() {
    if (!view_)
        return;
    gtk_widget_queue_draw(GTK_WIDGET(view_));
    repaints_left_ = 4;
    if (repaint_source_)
        return;
    repaint_source_ = g_timeout_add(
        250,
        [](gpointer p) -> gboolean {
            auto* self = static_cast<GtkShellWindow*>(p);
            if (self->view_)
                gtk_widget_queue_draw(GTK_WIDGET(self->view_));
            if (!self->view_ || --self->repaints_left_ <= 0) {
                self->repaint_source_ = 0;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

gboolean GtkShellWindow::on_channel_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    try {
        self->backend_.channel_message(*self, value, reply);
    } catch (const std::exception& e) {
        std::cerr << "[shell] channel message failed: " << e.what() << "\n";
    }
    return TRUE;
}

void GtkBackend::channel_message(GtkShellWindow& from, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto responder = std::make_unique<GtkChannelResponder>(reply, jsc_value_get_context(value));
    if (!channel_handler_)
        return; // answered as abandoned
    ChannelMessage msg;
    g_autofree char* json = jsc_value_to_json(value, 0);
    msg.json = json ? json : "";
    // The channel reports no frame of its sender; it exists only in the bridge's world, which only
    // the top frame of our origin runs. The view's own document stands for the sender, as for
    // scheme requests, and the per-run key is checked as well.
    if (from.view()) {
        msg.page_uri = from.committed_uri();
        msg.window_label = from.label();
    }
    (*channel_handler_)(std::move(msg), std::move(responder));
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    if (!self->view_)
        return; // the window is going away with its view
    const WebProcessEnd why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? WebProcessEnd::exceeded_memory_limit
                              : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? WebProcessEnd::ended_by_shell
                                                                               : WebProcessEnd::crashed;
    try {
        if (self->on_web_process_ended_)
            self->on_web_process_ended_(*self, why);
    } catch (const std::exception& e) {
        std::cerr << "[shell] recovering the page failed: " << e.what() << "\n";
    }
}

void GtkShellWindow::show_message(const std::string& title, const std::string& text,
                                  const std::string& detail, const std::string& again_label,
                                  std::function<void()> again) {
    if (!window_)
        return;
    constexpr gint kAgain = 1;
    // Not modal: the window can still be closed while it is up, and the message goes with it.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), again_label.c_str(), kAgain);
    // The way out that needs no restart is the one Enter takes.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAgain);
    gtk_widget_grab_focus(button);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer fn) {
            if (response == kAgain && *static_cast<std::function<void()>*>(fn))
                (*static_cast<std::function<void()>*>(fn))();
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new std::function<void()>(std::move(again)),
        [](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); }, G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkShellWindow*>(self_ptr);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->backend_.window_destroyed(self);
}

} // namespace

std::unique_ptr<Backend> make_platform_backend() {
    return std::make_unique<GtkBackend>();
}

BackendConfig default_backend_config(const std::string& identifier) {
    g_autofree char* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    return {data, cache};
}

} // namespace yvo::shell
