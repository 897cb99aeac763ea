// Shell figures: per-request serve time of packaged content and cold start to the start page's
// load event. Prints numbers; never fails.
#include "shell/asset_server.hpp"
#include "shell/random.hpp"
#include "yvo/app_context.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void serve_figures(const yvo::AppContext& ctx) {
    const yvo::AssetSlot* largest = nullptr;
    for (const auto& s : ctx.assets.slots)
        if (!s.path.empty() &&
            (!largest || ctx.assets.blob_of(s).raw_size > ctx.assets.blob_of(*largest).raw_size))
            largest = &s;
    yvo::shell::AssetServer server{&ctx, [] { return yvo::shell::system_random_u64(); }};
    for (const std::string& path :
         {largest ? std::string(largest->path) : std::string("/index.html"), std::string("/index.html")}) {
        const auto& blob = ctx.assets.blob_of(*ctx.assets.find(path));
        std::vector<double> us;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = clk::now();
            auto r = server.serve("yvo://localhost" + path);
            const auto t1 = clk::now();
            if (r.body.empty())
                std::cerr << "empty body for " << path << "\n";
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        std::printf("serve %-40s %9zu bytes (stored %8zu): median %8.1f us, best %8.1f us\n", path.c_str(),
                    blob.raw_size, blob.size, median(us), *std::min_element(us.begin(), us.end()));
    }
    std::size_t raw = 0, stored = 0;
    for (const auto& b : ctx.assets.blobs) {
        raw += b.raw_size;
        stored += b.size;
    }
    std::printf("table: %zu paths, %zu contents, %zu scripts hashed; contents %zu bytes stored in %zu\n",
                ctx.assets.path_count(), ctx.assets.blobs.size(), ctx.csp_hashes.global.size(), raw, stored);
}

// Milliseconds from starting the harness with empty data folders until the page's load event.
double cold_start_ms(const std::string& harness) {
    std::string tmpl = (fs::temp_directory_path() / "yvo-bench-XXXXXX").string();
    const fs::path home = mkdtemp(tmpl.data());
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const auto t0 = clk::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        dup2(out[1], 1);
        close(out[0]);
        execl(harness.c_str(), harness.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    double ms = -1;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "LOADED" && ms < 0)
            ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
        line.clear();
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return ms;
}

} // namespace

int main() {
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    const auto ctx = yvo::build_app_context(yvo::packaged_asset_table(), yvo::packaged_csp_hashes());
    serve_figures(ctx);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::printf("cold start: skipped (no display; run under scripts/with-xvfb.sh)\n");
        return 0;
    }
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const double ms = cold_start_ms(YVO_HARNESS);
        if (ms >= 0)
            runs.push_back(ms);
    }
    if (runs.empty())
        std::printf("cold start: the harness did not load the start page\n");
    else
        std::printf("cold start to load event: median %.0f ms, best %.0f ms (%zu runs)\n", median(runs),
                    *std::min_element(runs.begin(), runs.end()), runs.size());
    return 0;
}
