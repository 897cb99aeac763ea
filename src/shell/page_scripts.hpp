// Scripts the shell places into every page of our origin before the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace yvo::shell {

// Path prefix on our origin that receives bridge calls (POST only).
inline constexpr std::string_view kBridgePath = "/__shell_ipc__/";
inline constexpr std::string_view kKeyHeader = "x-shell-key";
inline constexpr std::string_view kOutcomeHeader = "X-Shell-Outcome";
// The web view's message channel the bridge falls back to when a POST fails.
inline constexpr std::string_view kChannelName = "shellIpc";

// Defines desktopShellFlag and shellBridge; does nothing outside the top frame of our origin.
std::string bridge_page_script(std::string_view key, std::string_view scheme, std::string_view host,
                               std::string_view window_label);
std::string dialog_page_script();
std::string opener_page_script();

} // namespace yvo::shell
