// Start-up of the desktop shell: command groups, the context thread, the window and the loop.
#pragma once

#include "commands.hpp"
#include "secrets.hpp"
#include "web_view.hpp"
#include "yvo/app_context.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yvo::shell {

inline constexpr int kExitStartupFailure = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

using ContextBuilder = std::function<AppContext(const EmbeddedAssetTable&, const CspHashTable&)>;

struct ShellOptions {
    const EmbeddedAssetTable* assets = nullptr;
    const CspHashTable* csp_hashes = nullptr;
    ContextBuilder build_context = build_app_context;
    // Test harness seams; the release program leaves them empty.
    DialogProvider* dialogs = nullptr;
    UrlOpener* url_opener = nullptr;
    SecretKeyring* keyring = nullptr;
    std::function<void(Window&)> on_page_load;
    std::function<void(Backend&)> on_ready;
    bool fail_bridge_posts = false;        // every command POST ends in a transport error
    bool without_navigation_guard = false; // only the web view's policy keeps the main frame at home
    std::function<void(const std::string& transport, const std::string& command)> on_bridge_call;
    std::vector<std::string> extra_page_scripts; // run at document start after the shell's own
    // Hands the per-run key to an attack test, which plays a frame that captured it.
    std::function<void(const std::string& key)> reveal_bridge_key;
    // Three ends of a window's web process within this span stop the reloads.
    std::chrono::seconds web_process_end_span{60};
    // Threads for the commands that touch the disk and for the packaged files; 0: by the cores.
    unsigned worker_threads = 0;
    // How long a keyring prompt is waited for.
    std::chrono::seconds keyring_prompt_bound = kSecretPromptBound;
};

// Builds the context on a thread with an 8 MiB stack; nullopt after writing the failure line.
std::optional<AppContext> build_context_on_thread(const ContextBuilder& build,
                                                  const EmbeddedAssetTable& assets,
                                                  const CspHashTable& hashes);

// The setup step: an empty application-wide menu on every window without one of its own.
std::optional<std::string> clear_app_menu(Backend& app);

// Returns the process exit code: 0 after the last window closed, 101 for any start-up failure.
int run_shell(ShellOptions options);

// The release start-up; never returns.
[[noreturn]] void run();

} // namespace yvo::shell
