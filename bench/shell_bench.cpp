// Shell figures: per-request serve time of packaged content, cold start to the start page's load
// event, and how long small calls wait while a very long input is handled. Prints numbers; never fails.
#include "shell/asset_server.hpp"
#include "shell/random.hpp"
#include "yvo/app_context.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// The vector is taken by value, so sorting leaves the caller's samples untouched. With an even
// count the upper middle value is returned: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and index 2 gives
// 3. An empty vector yields 0 without indexing.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Times the asset server on two paths, the content with the largest decompressed size and the
// start page, then prints totals for the whole table.
void serve_figures(const yvo::AppContext& ctx) {
    // Empty slots, those with an empty path, are skipped. The comparison is strict, so on equal
    // raw_size the earlier slot is kept.
    const yvo::AssetSlot* largest = nullptr;
    for (const auto& s : ctx.assets.slots)
        if (!s.path.empty() &&
            (!largest || ctx.assets.blob_of(s).raw_size > ctx.assets.blob_of(*largest).raw_size))
            largest = &s;
    yvo::shell::AssetServer server{&ctx, [] { return yvo::shell::system_random_u64(); }};
    // When no slot has a path, largest stays null and "/index.html" is timed twice; otherwise the
    // largest content goes first, then the start page.
    for (const std::string& path :
         {largest ? std::string(largest->path) : std::string("/index.html"), std::string("/index.html")}) {
        // The blob is looked up once, outside the timed loop, only for the sizes printed
        // afterwards.
        const auto& blob = ctx.assets.blob_of(*ctx.assets.find(path));
        std::vector<double> us;
        for (int i = 0; i < 200; ++i) {
            // Each sample spans the whole serve call, so building the URL string is included; 200
            // samples are taken per path.
            const auto t0 = clk::now();
            auto r = server.serve("yvo://localhost" + path);
            const auto t1 = clk::now();
            // An empty body is only reported and its sample is still kept, so the program never
            // fails.
            if (r.body.empty())
                std::cerr << "empty body for " << path << "\n";
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        // Shows the decompressed and stored sizes beside the median and the fastest sample. The
        // loop always adds 200 samples, so min_element never sees an empty vector.
        std::printf("serve %-40s %9zu bytes (stored %8zu): median %8.1f us, best %8.1f us\n", path.c_str(),
                    blob.raw_size, blob.size, median(us), *std::min_element(us.begin(), us.end()));
    }
    // The sums run over blobs, not slots, so content shared by several paths counts once.
    std::size_t raw = 0, stored = 0;
    for (const auto& b : ctx.assets.blobs) {
        raw += b.raw_size;
        stored += b.size;
    }
    // The path count is the number of non-empty slots; the third figure counts only the global
    // script hashes.
    std::printf("table: %zu paths, %zu contents, %zu scripts hashed; contents %zu bytes stored in %zu\n",
                ctx.assets.path_count(), ctx.assets.blobs.size(), ctx.csp_hashes.global.size(), raw, stored);
}

// Starts the harness with its data folders in `home` and its standard output on the returned
// descriptor (-1 when no pipe could be made).
int spawn_harness(const fs::path& home, const std::vector<std::string>& args, pid_t& pid) {
    // out[0] stays with the parent as the read end; out[1] becomes the child's standard output.
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid = fork();
    if (pid == 0) {
        // The environment is changed only in the child, so every data and cache folder of the
        // harness lands under the fresh `home` while the bench's own environment stays as it was.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // dup2 puts the pipe's write end on descriptor 1, and the child drops its copy of the read
        // end.
        dup2(out[1], 1);
        close(out[0]);
        // args[0] is the program path itself, because execv does not search PATH. The pointers
        // refer into args, which stays alive until execv replaces the process.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the inherited atexit handlers and stream
        // flushes, and 127 is the usual status for a program that could not be run.
        _exit(127);
    }
    // The parent must close its copy of the write end, or reads on out[0] would never see
    // end-of-file after the child exits.
    close(out[1]);
    return out[0];
}

// Milliseconds from starting the harness with empty data folders until the page's load event.
double cold_start_ms(const std::string& harness) {
    // mkdtemp replaces the trailing six X characters in place, so the template lives in a mutable
    // string whose data() is passed.
    std::string tmpl = (fs::temp_directory_path() / "yvo-bench-XXXXXX").string();
    const fs::path home = mkdtemp(tmpl.data());
    // The clock starts before the fork, so the figure includes process creation and the harness's
    // whole start-up.
    const auto t0 = clk::now();
    pid_t pid = -1;
    const int fd = spawn_harness(home, {harness}, pid);
    if (fd < 0)
        return -1;
    double ms = -1;
    std::string line;
    char c;
    // Output is split into lines one byte at a time and read to end-of-file, so the child has
    // exited or closed its output before waitpid. Only the first "LOADED" line sets the time, and
    // a final line without a newline is never compared.
    while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "LOADED" && ms < 0)
            ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
        line.clear();
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    // The error_code overload keeps a failed removal of the temporary home from throwing.
    fs::remove_all(home, ec);
    // -1 when no pipe could be made or no "LOADED" line came; main drops such runs.
    return ms;
}

// Small calls sent one after another while one very long call is on its way: how long the
// longest small call waited, how many were answered meanwhile, and the page thread's longest
// stall (the page's own side: building and copying the long input).
const char* kLongInputScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 200 && !document.documentElement.classList.contains('app-mounted'); i++) await sleep(50);
await sleep(1000);
const smallCall = () => {
  const t = performance.now();
  return shellBridge.invoke('secret_get', { name: 'other' }).catch(() => {}).then(() => performance.now() - t);
};
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] || 0;
let lastTick = performance.now(), stall = 0;
setInterval(() => { const now = performance.now(); stall = Math.max(stall, now - lastTick); lastTick = now; }, 10);
const idle = [];
for (let i = 0; i < 200; i++) idle.push(await smallCall());
const during = async (big, small = smallCall) => {
  await sleep(200);
  stall = 0; lastTick = performance.now();
  let done = false;
  const t0 = performance.now();
  const outcome = big().then(() => 'ok', (e) => String(e).slice(0, 120)).finally(() => { done = true; });
  const times = [];
  while (!done) times.push(await small());
  return { ms: performance.now() - t0, outcome: await outcome, calls: times.length, longest: Math.max(0, ...times),
    median: median(times), stall };
};
const out = { idle: { longest: Math.max(...idle), median: median(idle) } };
out.path = await during(() => shellBridge.invoke('plugin:fs|read_file', { path: '/' + 'a'.repeat(50 * 1024 * 1024) }));
const target = await shellBridge.invoke('plugin:dialog|save', { options: { defaultPath: 'big.bin' } });
const body = new Uint8Array(100 * 1024 * 1024);
out.body = await during(() => shellBridge.invoke('plugin:fs|write_file', body,
  { headers: { path: encodeURIComponent(target), options: '{}' } }));
// Calls on one file keep their order; a read of another file goes on beside the long write.
const other = await shellBridge.invoke('plugin:dialog|save', { options: { defaultPath: 'other.adi' } });
await shellBridge.invoke('plugin:fs|write_file', new TextEncoder().encode('<EOH>'),
  { headers: { path: encodeURIComponent(other), options: '{}' } });
const readOther = () => {
  const t = performance.now();
  return shellBridge.invoke('plugin:fs|read_file', { path: other }).catch(() => {}).then(() => performance.now() - t);
};
out.otherFile = await during(() => shellBridge.invoke('plugin:fs|write_file', body,
  { headers: { path: encodeURIComponent(target), options: '{}' } }), readOther);
return out;
)JS";

// The shell's event loop's longest stall after the line that starts with `from`, up to `to`.
long longest_stall(const std::string& text, const std::string& from, const std::string& to) {
    // -1 tells the caller that the `from` marker never appeared.
    const auto begin = text.find(from);
    if (begin == std::string::npos)
        return -1;
    // When `to` does not follow, find returns npos and min clamps the end to the text's size, so
    // the scan runs to the end.
    const auto end = std::min(text.find(to, begin), text.size());
    long longest = 0;
    // The number starts 11 characters in, just past "MAIN-STALL " (ten letters and a space), and
    // stol reads its leading digits: "MAIN-STALL 37 ms" gives 37. Searching again from at + 1
    // moves past the current match. A range with no such line gives 0.
    for (auto at = text.find("MAIN-STALL ", begin); at < end; at = text.find("MAIN-STALL ", at + 1))
        longest = std::max(longest, std::stol(text.substr(at + 11)));
    return longest;
}

// An earlier harness may not know how to report its event loop's stalls.
void long_input_figures(const std::string& harness, bool stalls) {
    // A fresh home per run holds the script, both save targets and the data folders, and all of it
    // is removed at the end.
    std::string tmpl = (fs::temp_directory_path() / "yvo-bench-XXXXXX").string();
    const fs::path home = mkdtemp(tmpl.data());
    // The script must be on disk before the harness starts, since its path goes on the command
    // line.
    std::ofstream(home / "long-input.js") << kLongInputScript;
    std::vector<std::string> args{harness};
    if (stalls)
        args.push_back("--report-main-stalls");
    // The two --save-answer paths pair with the script's two save-dialog calls, first big.bin and
    // then other.adi.
    for (const auto& a :
         {std::string("--script"), (home / "long-input.js").string(), std::string("--save-answer"),
          (home / "big.bin").string(), std::string("--save-answer"), (home / "other.adi").string()})
        args.push_back(a);
    pid_t pid = -1;
    const int fd = spawn_harness(home, args, pid);
    if (fd < 0)
        return;
    std::string text;
    char buf[4096];
    // The whole output is collected until end-of-file or an error; the result and stall lines are
    // parsed only after the child is reaped.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    const auto at = text.find("RESULT ");
    if (at == std::string::npos) {
        std::printf("long inputs: the harness gave no result\n");
        return;
    }
    // The result is the rest of the line after "RESULT " (7 characters); if no newline follows,
    // the huge length wraps and substr clamps it to the end. Passing false turns a parse error
    // into a discarded value instead of an exception. A result without "body" also counts as
    // unreadable.
    const auto o = nlohmann::json::parse(text.substr(at + 7, text.find('\n', at) - at - 7), nullptr, false);
    if (o.is_discarded() || !o.contains("body")) {
        std::printf("long inputs: unreadable result %s\n", text.substr(at + 7, 200).c_str());
        return;
    }
    std::printf("small calls back to back, nothing else going on: longest %.0f ms, median %.1f ms\n",
                o["idle"]["longest"].get<double>(), o["idle"]["median"].get<double>());
    // Each pair maps a key of the script's result to its printed description; a key the script did
    // not set is skipped.
    for (const auto& [key, what] :
         {std::pair{"path", "a 50 MB path to read_file"}, std::pair{"body", "a 100 MB body to write_file"},
          std::pair{"otherFile", "a 100 MB body to write_file (the small calls: reads of another file)"}}) {
        if (!o.contains(key))
            continue;
        const auto& f = o[key];
        std::printf("%s: answered after %.0f ms (%s); meanwhile %d small calls answered, longest %.0f ms, "
                    "median %.1f ms; the page thread's longest stall %.0f ms\n",
                    what, f["ms"].get<double>(), f["outcome"].get<std::string>().c_str(),
                    f["calls"].get<int>(), f["longest"].get<double>(), f["median"].get<double>(),
                    f["stall"].get<double>());
        // The path run is bounded by the read_file call and the next save-dialog call. The body
        // run spans from the first write_file call to the result line, which also takes in the
        // later writes, so otherFile gets no figure of its own.
        if (stalls && std::string(key) != "otherFile")
            std::printf(
                "  the shell's event loop's longest stall meanwhile: %ld ms\n",
                std::string(key) == "path"
                    ? longest_stall(text, "CALL post plugin:fs|read_file", "CALL post plugin:dialog|save")
                    : longest_stall(text, "CALL post plugin:fs|write_file", "RESULT "));
    }
}

} // namespace

// A harness path as the argument measures that build instead (an earlier one, for a before/after),
// without the event loop's stalls, which an earlier harness may not report.
int main(int argc, char** argv) {
    // With no argument, the harness path fixed at build time is used.
    const std::string harness = argc > 1 ? argv[1] : YVO_HARNESS;
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    // The serve figures need only the packaged tables, so they run even without a display.
    const auto ctx = yvo::build_app_context(yvo::packaged_asset_table(), yvo::packaged_csp_hashes());
    serve_figures(ctx);
    const char* display = std::getenv("DISPLAY");
    // Cold start and the long inputs need a display; without one the program stops after the serve
    // figures with status 0.
    if (!display || !*display) {
        std::printf("cold start: skipped (no display; run under scripts/with-xvfb.sh)\n");
        return 0;
    }
    std::vector<double> runs;
    // Five cold starts; runs that returned a negative time are left out, and the printed count
    // shows how many remained.
    for (int i = 0; i < 5; ++i) {
        const double ms = cold_start_ms(harness);
        if (ms >= 0)
            runs.push_back(ms);
    }
    if (runs.empty())
        std::printf("cold start: the harness did not load the start page\n");
    else
        std::printf("cold start to load event: median %.0f ms, best %.0f ms (%zu runs)\n", median(runs),
                    *std::min_element(runs.begin(), runs.end()), runs.size());
    // argc <= 1 holds only for the built-in harness, so stall reports are requested only from it.
    long_input_figures(harness, argc <= 1);
    return 0;
}
