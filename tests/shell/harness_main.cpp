// Test-only harness: the real shell library with a scripted dialog provider (an open answer
// "cancel" cancels, "throw" makes the dialog layer throw), a recording URL
// opener, and scripts run in the page as it loads (the k-th script on the k-th load, so a
// flow that reloads the page can go on). Prints what it sees on stdout. Arguments after "--"
// stand for those a user gave the program, which takes none.
#include "packer.hpp"
#include "shell/shell.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

using namespace yvo::shell;

std::deque<std::string> open_answers, save_answers;

// Answers from the queues, a moment later on the main thread, as a real dialog would.
class ScriptedDialogs : public DialogProvider {
  public:
    explicit ScriptedDialogs(Backend*& backend) : backend_(backend) {}
    void open(const OpenDialogOptions& o,
              std::function<void(std::optional<std::vector<std::string>>)> done) override {
        std::cout << "DIALOG open title=" << o.title << " filters=" << o.filters.size() << std::endl;
        std::optional<std::vector<std::string>> answer;
        if (!open_answers.empty() && open_answers.front() == "throw") {
            // A dialog layer that fails in a way no command expects.
            open_answers.pop_front();
            throw std::runtime_error("scripted dialog failure");
        }
        if (!open_answers.empty()) {
            if (open_answers.front() != "cancel")
                answer = std::vector<std::string>{open_answers.front()};
            open_answers.pop_front();
        }
        backend_->post_main([done = std::move(done), answer] { done(answer); });
    }
    void save(const SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
        std::cout << "DIALOG save title=" << o.title << " default=" << o.default_path << std::endl;
        std::optional<std::string> answer;
        if (!save_answers.empty()) {
            if (save_answers.front() != "cancel")
                answer = save_answers.front();
            save_answers.pop_front();
        }
        backend_->post_main([done = std::move(done), answer] { done(answer); });
    }

  private:
    Backend*& backend_;
};

class RecordingOpener : public UrlOpener {
  public:
    bool open(const std::string& url, std::string&) override {
        std::cout << "OPENED " << url << std::endl;
        return true;
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A directory packed at start-up exactly as the build packs dist/; the views point into the
// packed result, so the three live together and never move.
struct PackedDirectory {
    yvo::packer::PackResult result;
    yvo::packer::TableView view;
    yvo::EmbeddedAssetTable assets;
    yvo::CspHashTable hashes;
};

std::unique_ptr<PackedDirectory> pack_directory(const std::string& dir) {
    auto files = yvo::packer::read_directory(dir);
    bool has_index = false;
    for (const auto& f : files)
        has_index = has_index || f.path == "/index.html";
    if (!has_index)
        throw std::runtime_error(dir + " holds no index.html");
    auto packed = std::make_unique<PackedDirectory>();
    packed->result = yvo::packer::pack_files(std::move(files));
    packed->view = yvo::packer::make_view(packed->result);
    packed->assets = packed->view.table();
    packed->hashes = packed->view.hashes();
    return packed;
}

// The type names of every widget in the program's windows, internal ones included: a box the
// engine puts up over the page is one of them.
std::string widget_names() {
    std::string names;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        names += " ";
        names += G_OBJECT_TYPE_NAME(w);
        if (GTK_IS_CONTAINER(w))
            gtk_container_forall(
                GTK_CONTAINER(w),
                [](GtkWidget* child, gpointer f) {
                    (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
                },
                &walk);
    };
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        walk(GTK_WIDGET(l->data));
    g_list_free(windows);
    return names;
}

// What the windows hold once the request at hand has been dealt with ("WIDGETS ...").
void report_widgets_when_idle() {
    g_idle_add(
        [](gpointer) -> gboolean {
            std::cout << "WIDGETS" << widget_names() << std::endl;
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

// Each login the engine asks a web view for ("LOGIN host realm"), and once that request has been
// dealt with, what the windows hold ("WIDGETS ...").
void report_logins() {
    const guint signal = g_signal_lookup("authenticate", WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint n, const GValue* values, gpointer) -> gboolean {
            if (n >= 2)
                if (auto* r = WEBKIT_AUTHENTICATION_REQUEST(g_value_get_object(&values[1]))) {
                    const char* host = webkit_authentication_request_get_host(r);
                    const char* realm = webkit_authentication_request_get_realm(r);
                    std::cout << "LOGIN " << (host ? host : "") << " " << (realm ? realm : "") << std::endl;
                }
            report_widgets_when_idle();
            return TRUE;
        },
        nullptr, nullptr);
}

// Each print the engine asks a web view for ("PRINT"), and once that request has been dealt with,
// what the windows hold ("WIDGETS ..."): GTK's print dialog would be one of them.
void report_prints() {
    const guint signal = g_signal_lookup("print", WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
            std::cout << "PRINT" << std::endl;
            report_widgets_when_idle();
            return TRUE;
        },
        nullptr, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> scripts;
    std::string screenshot, serve_dir;
    bool fail_context = false, keep_open = false, report_window = false, native_dialogs = false,
         fail_posts = false, without_guard = false, report_stalls = false, logins = false, prints = false;
    // Run at document start of every load, before the page's own scripts (a pinned clock, a
    // benchmark's observers).
    std::vector<std::string> init_scripts;
    long long end_span_s = 0, prompt_bound_s = 0;
    unsigned worker_threads = 0;
    int window_width = 0, window_height = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--")
            break; // what follows stands for arguments a user gave the program, which takes none
        if (a == "--script")
            scripts.push_back(read_file(next()));
        else if (a == "--setting") {
            // NAME=VALUE: a deployment setting as a browser user gives one, in local storage, put
            // there before the page's own scripts run.
            const std::string v = next();
            const auto eq = v.find('=');
            if (eq == std::string::npos)
                throw std::runtime_error("--setting wants NAME=VALUE, not " + v);
            init_scripts.push_back("localStorage.setItem(" +
                                   nlohmann::json("yvo_setting_" + v.substr(0, eq)).dump() + ", " +
                                   nlohmann::json(v.substr(eq + 1)).dump() + ");");
        } else if (a == "--serve-dir")
            serve_dir = next();
        else if (a == "--open-answer")
            open_answers.push_back(next());
        else if (a == "--save-answer")
            save_answers.push_back(next());
        else if (a == "--screenshot")
            screenshot = next();
        else if (a == "--fail-context")
            fail_context = true;
        else if (a == "--fail-ipc-posts")
            fail_posts = true;
        else if (a == "--report-main-stalls")
            report_stalls = true;
        else if (a == "--without-navigation-guard")
            without_guard = true;
        else if (a == "--native-dialogs")
            native_dialogs = true;
        else if (a == "--keep-open")
            keep_open = true;
        else if (a == "--report-window")
            report_window = true;
        else if (a == "--report-logins")
            logins = true;
        else if (a == "--report-prints")
            prints = true;
        else if (a == "--init-script")
            init_scripts.push_back(read_file(next()));
        else if (a == "--window-size") {
            // WIDTHxHEIGHT, also below the window's least size: the interface at phone width.
            const std::string v = next();
            const auto x = v.find('x');
            if (x == std::string::npos)
                throw std::runtime_error("--window-size wants WIDTHxHEIGHT, not " + v);
            window_width = std::stoi(v.substr(0, x));
            window_height = std::stoi(v.substr(x + 1));
        } else if (a == "--web-process-end-span-s")
            end_span_s = std::stoll(next());
        else if (a == "--worker-threads")
            worker_threads = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--keyring-prompt-bound-s")
            prompt_bound_s = std::stoll(next());
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }

    Backend* backend = nullptr;
    ScriptedDialogs dialogs(backend);
    RecordingOpener opener;
    ShellOptions options;
    std::unique_ptr<PackedDirectory> served;
    if (serve_dir.empty()) {
        options.assets = &yvo::packaged_asset_table();
        options.csp_hashes = &yvo::packaged_csp_hashes();
    } else {
        try {
            served = pack_directory(serve_dir);
        } catch (const std::exception& e) {
            std::cerr << "cannot serve " << serve_dir << ": " << e.what() << "\n";
            return 2;
        }
        std::cout << "SERVING " << served->result.files.size() << " paths" << std::endl;
        options.assets = &served->assets;
        options.csp_hashes = &served->hashes;
    }
    options.dialogs = native_dialogs ? nullptr : &dialogs;
    options.extra_page_scripts = init_scripts;
    options.url_opener = &opener;
    // A test that ends the web process several times may take longer than the release span.
    if (end_span_s > 0)
        options.web_process_end_span = std::chrono::seconds(end_span_s);
    // The pool of a machine with fewer cores than this one; a prompt bound a test can wait out.
    options.worker_threads = worker_threads;
    if (prompt_bound_s > 0)
        options.keyring_prompt_bound = std::chrono::seconds(prompt_bound_s);
    // Every command POST fails in transport, so the page must fall back to the message channel.
    options.fail_bridge_posts = fail_posts;
    // The web process lets the main frame's requests go, so what the policy alone does is seen.
    options.without_navigation_guard = without_guard;
    // A script may stand in for a frame that got hold of the key.
    options.reveal_bridge_key = [&scripts](const std::string& key) {
        const std::string mark = "__BRIDGE_KEY__";
        for (auto& s : scripts)
            for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at))
                s.replace(at, mark.size(), key);
    };
    options.on_bridge_call = [](const std::string& transport, const std::string& command) {
        std::cout << "CALL " << transport << " " << command << std::endl;
    };
    if (fail_context)
        options.build_context = [](const yvo::EmbeddedAssetTable&,
                                   const yvo::CspHashTable&) -> yvo::AppContext {
            throw std::runtime_error("injected failure");
        };
    if (window_width > 0 && window_height > 0 && !fail_context)
        options.build_context = [window_width, window_height](const yvo::EmbeddedAssetTable& assets,
                                                              const yvo::CspHashTable& hashes) {
            auto ctx = yvo::build_app_context(assets, hashes);
            for (auto& w : ctx.windows) {
                w.width = w.min_width = window_width;
                w.height = w.min_height = window_height;
            }
            return ctx;
        };
    options.on_ready = [&](Backend& b) {
        backend = &b;
        std::cout << "READY windows=" << b.windows().size() << std::endl;
        if (logins)
            report_logins();
        if (prints)
            report_prints();
        // The shell's event loop held up: a 10 ms tick that comes 50 ms or more late (a benchmark's
        // figure, printed between the calls' own lines).
        if (report_stalls)
            g_timeout_add(
                10,
                [](gpointer) -> gboolean {
                    static gint64 last = g_get_monotonic_time();
                    const gint64 now = g_get_monotonic_time();
                    if (now - last >= 60000)
                        std::cout << "MAIN-STALL " << (now - last - 10000) / 1000 << std::endl;
                    last = now;
                    return G_SOURCE_CONTINUE;
                },
                nullptr);
    };
    std::size_t loads = 0;
    // With several scripts each result line names its script; with one it stays unnumbered.
    const auto label = [n = scripts.size()](std::size_t k) {
        return n > 1 ? std::to_string(k + 1) + " " : std::string();
    };
    // The last script's result (or any script's failure, after which no later load can be
    // relied on) takes the screenshot and closes the window.
    const auto finish = [&screenshot, keep_open](Window& w) {
        if (screenshot.empty()) {
            if (!keep_open)
                w.close();
            return;
        }
        w.snapshot_png(screenshot, [&w, keep_open](bool shot, std::string error) {
            std::cout << (shot ? "SCREENSHOT ok" : "SCREENSHOT-ERROR " + error) << std::endl;
            if (!keep_open)
                w.close();
        });
    };
    options.on_page_load = [&](Window& w) {
        std::cout << "LOADED" << std::endl;
        const std::size_t k = loads++;
        if (k == 0 && report_window) {
            int width = 0, height = 0;
            w.inner_size(width, height);
            std::cout << "WINDOW title=" << w.title() << " size=" << width << "x" << height
                      << " menu=" << (w.menu() ? static_cast<int>(w.menu()->items.size()) : -1) << std::endl;
        }
        if (scripts.empty()) {
            if (k == 0 && !keep_open)
                w.close();
            return;
        }
        if (k >= scripts.size())
            return;
        const bool last = k + 1 == scripts.size();
        w.run_script(scripts[k], [&w, k, last, label, finish](bool ok, std::string result) {
            std::cout << (ok ? "RESULT " : "SCRIPT-ERROR ") << label(k) << result << std::endl;
            if (last || !ok)
                finish(w);
        });
    };
    return run_shell(std::move(options));
}
