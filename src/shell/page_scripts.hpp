// Scripts the shell places into every page of our origin before the page's own scripts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yvo::shell {

// Path prefix on our origin that receives bridge calls (POST only).
inline constexpr std::string_view kBridgePath = "/__shell_ipc__/";
inline constexpr std::string_view kKeyHeader = "x-shell-key";
inline constexpr std::string_view kOutcomeHeader = "X-Shell-Outcome";
// The web view's message channel the bridge falls back to when a POST fails.
inline constexpr std::string_view kChannelName = "shellIpc";
// The script world of the bridge's own half: page scripts and frames never run in it, so the key,
// the channel and the functions the bridge calls are out of their reach.
inline constexpr std::string_view kBridgeWorld = "yvo-shell-bridge";
// The largest body a call may carry, and the largest one sent over the message channel (whose
// answer and decoding hold the event loop; larger bodies always go by POST).
inline constexpr std::size_t kMaxCallBody = 256u * 1024 * 1024;
inline constexpr std::size_t kMaxChannelBody = 1024 * 1024;
std::string call_too_large_message();
// The answer to a call whose body broke off while it was read: the command does not run.
std::string call_body_unread_message();

// The bridge's own half, in kBridgeWorld: holds the key, talks to the shell, answers over a port
// it hands to the page's half. Does nothing outside the top frame of our origin.
std::string bridge_world_script(std::string_view key, std::string_view scheme, std::string_view host);
// The page's half: defines desktopShellFlag and shellBridge, whose calls go over that port.
std::string bridge_page_script(std::string_view scheme, std::string_view host, std::string_view window_label);
// alert, confirm and prompt as this window answers them: nothing shown, false, null.
std::string dialog_page_script();
std::string opener_page_script();

} // namespace yvo::shell
