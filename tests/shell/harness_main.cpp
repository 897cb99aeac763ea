// Test-only harness: the real shell library with a scripted dialog provider, a recording URL
// opener, and scripts run in the page as it loads (the k-th script on the k-th load, so a
// flow that reloads the page can go on). Prints what it sees on stdout.
#include "packer.hpp"
#include "shell/shell.hpp"

#include <glib.h>

#include <deque>
#include <fstream>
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
    void open(const OpenDialogOptions& o, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        std::cout << "DIALOG open title=" << o.title << " filters=" << o.filters.size() << std::endl;
        std::optional<std::vector<std::string>> answer;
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

} // namespace

// A test pins the page's clock: Date runs the given offset away from the machine's time,
// so the page sees the same "now" as the simulator and the test itself.
static std::string shifted_clock_script(long long offset_ms) {
    return "(() => { const RealDate = Date; const offset = " + std::to_string(offset_ms) + ";\n"
           "  class ShiftedDate extends RealDate {\n"
           "    constructor(...a) { if (a.length === 0) super(RealDate.now() + offset); else super(...a) }\n"
           "    static now() { return RealDate.now() + offset }\n"
           "  }\n"
           "  globalThis.Date = new Proxy(ShiftedDate, { apply: () => new ShiftedDate().toString() })\n"
           "})()";
}

int main(int argc, char** argv) {
    std::vector<std::string> scripts, page_scripts;
    std::string screenshot, serve_dir;
    bool fail_context = false, keep_open = false, report_window = false, native_dialogs = false, fail_posts = false;
    long long clock_offset_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--script")
            scripts.push_back(read_file(next()));
        else if (a == "--page-script")
            page_scripts.push_back(read_file(next()));
        else if (a == "--serve-dir")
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
        else if (a == "--native-dialogs")
            native_dialogs = true;
        else if (a == "--keep-open")
            keep_open = true;
        else if (a == "--report-window")
            report_window = true;
        else if (a == "--clock-offset-ms")
            clock_offset_ms = std::stoll(next());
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
    if (clock_offset_ms != 0)
        options.extra_page_scripts.push_back(shifted_clock_script(clock_offset_ms));
    // Run at document start of every load, before the page's own scripts (a benchmark's observers).
    for (auto& s : page_scripts)
        options.extra_page_scripts.push_back(std::move(s));
    options.url_opener = &opener;
    // Every command POST fails in transport, so the page must fall back to the message channel.
    options.fail_bridge_posts = fail_posts;
    options.on_bridge_call = [](const std::string& transport, const std::string& command) {
        std::cout << "CALL " << transport << " " << command << std::endl;
    };
    if (fail_context)
        options.build_context = [](const yvo::EmbeddedAssetTable&, const yvo::CspHashTable&) -> yvo::AppContext {
            throw std::runtime_error("injected failure");
        };
    options.on_ready = [&](Backend& b) {
        backend = &b;
        std::cout << "READY windows=" << b.windows().size() << std::endl;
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
