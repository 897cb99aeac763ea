// The small web-view layer the shell is written against. One backend per platform lives in its
// own folder (webkitgtk/ here); nothing outside a backend touches toolkit or web-view calls.
#pragma once

#include "asset_server.hpp"
#include "commands.hpp"
#include "end_cause.hpp"
#include "yvo/app_context.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yvo::shell {

enum class BodyRead { complete, too_large, failed };

struct SchemeRequest {
    std::string uri;
    std::string method;
    HeaderList headers; // names in lower case
    // Reads the body of a POST once, only when the handler wants it. A body larger than `limit`
    // bytes, or one whose stream broke off, is left empty: an oversized call is never held in
    // memory, and a cut one never runs as if it were whole.
    std::function<BodyRead(std::size_t limit, std::string& body)> read_body;
    std::string page_uri;     // the address of the top-level document of the requesting view
    std::string window_label; // empty when no window of ours made the request
};

// Answers one scheme request, on the main thread.
class SchemeResponder {
  public:
    virtual ~SchemeResponder() = default;
    virtual void respond(int status, const std::string& content_type, const HeaderList& headers,
                         std::string body) = 0;
    // Ends the request at once without an answer of ours (the page sees a failed load), so nothing
    // of it, its body included, stays in memory.
    virtual void drop() = 0;
    // Ends the request with a transport error: the page's fetch rejects.
    virtual void fail(const std::string& reason) = 0;
};

using SchemeHandler = std::function<void(SchemeRequest&&, std::unique_ptr<SchemeResponder>)>;

// One value a page posted to the shell's message channel. The shell owns the format of the
// value and of the answer; a backend only carries JSON text both ways.
struct ChannelMessage {
    std::string json;         // the posted value
    std::string page_uri;     // the address of the top-level document of the sending view
    std::string window_label; // empty when no window of ours sent it
};

// Answers one channel message, on the main thread; the page's promise resolves with the value.
class ChannelResponder {
  public:
    virtual ~ChannelResponder() = default;
    virtual void respond(const std::string& json) = 0;
    // Ends the message at once without an answer of ours (the page's promise is rejected).
    virtual void drop() = 0;
};

using ChannelHandler = std::function<void(ChannelMessage&&, std::unique_ptr<ChannelResponder>)>;

// Why a window's web content process ended under it.
enum class WebProcessEnd { crashed, exceeded_memory_limit, ended_by_shell };

// A menu as the shell models it; this program only ever sets an empty one.
struct Menu {
    std::vector<std::string> items;
};

class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual std::shared_ptr<const Menu> menu() const = 0;
    virtual void set_menu(std::shared_ptr<const Menu> menu) = 0;
    virtual std::string title() const = 0;
    virtual void inner_size(int& width, int& height) const = 0;
    // Runs an async function body in the page; done(ok, JSON text of the result or the error).
    virtual void run_script(const std::string& function_body,
                            std::function<void(bool, std::string)> done) = 0;
    // Writes the visible page as a PNG file; done(ok, error text).
    virtual void snapshot_png(const std::string& path, std::function<void(bool, std::string)> done) = 0;
    virtual void close() = 0;
    // Loads the start page again; after the web content process ended this starts a new one.
    virtual void load_start_page() = 0;
    // A plain native message beside the window, for when the page can no longer show one; its
    // button `again_label` runs `again` (and closes it), as its Close button only closes it.
    virtual void show_message(const std::string& title, const std::string& text, const std::string& detail,
                              const std::string& again_label, std::function<void()> again) = 0;
};

struct WindowSetup {
    const WindowConfig* config = nullptr;
    std::string start_url;
    std::string origin;                    // pages outside it never stay in the main frame
    std::vector<std::string> page_scripts; // in the page's own world, top frame of the origin only
    // In the world of register_message_channel, top frame of the origin only: no page script or
    // frame ever runs there.
    std::vector<std::string> bridge_scripts;
    const AppIcon* icon = nullptr;
    std::function<void(const std::string&)> open_external; // http/https links the main frame refused
    std::function<void(Window&)> on_load_finished;         // test harness only
    std::function<void(Window&, WebProcessEnd)> on_web_process_ended; // crash, out of memory, killed
};

struct BackendConfig {
    std::string data_dir;
    std::string cache_dir;
    // Each web process stops the main frame's requests to outside addresses before they leave.
    bool navigation_guard = true;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual bool init(const BackendConfig& config, std::string& error) = 0;
    // Registered once, before any web view exists; the scheme is secure and CORS-enabled.
    virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
    // Registered once, before any web view exists: only scripts of the script world `world` can
    // post to the channel `name` and await an answer (the calls still need the per-run key).
    virtual void register_message_channel(const std::string& name, const std::string& world,
                                          ChannelHandler handler) = 0;
    virtual Window* create_window(const WindowSetup& setup, std::string& error) = 0;
    virtual std::vector<Window*> windows() const = 0;
    // Runs the event loop; on_ready runs once it is running. Ends when the last window closes, and
    // on SIGTERM, SIGINT or SIGHUP (a logout, a service stop, Ctrl-C) with code 0 as well.
    virtual int run(std::function<void()> on_ready) = 0;
    // Runs once on the main thread as the program starts to end: as its last window goes, or when
    // a signal or quit ends the loop; it is told which.
    virtual void on_ending(std::function<void(EndCause)> fn) = 0;
    virtual void quit(int code) = 0;
    virtual void post_main(std::function<void()> fn) = 0;
    virtual DialogProvider& dialogs() = 0;
    virtual UrlOpener& url_opener() = 0;
};

std::unique_ptr<Backend> make_platform_backend();

// The per-user data and cache folders of this platform, named after the identifier.
BackendConfig default_backend_config(const std::string& identifier);

} // namespace yvo::shell
