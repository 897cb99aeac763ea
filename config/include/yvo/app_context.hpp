// Everything the desktop shell is built from, fixed at build time.
#pragma once

#include "yvo/access_list.hpp"
#include "yvo/asset_table.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace yvo {

struct Identity {
    std::string product_name; // also the window title
    std::string version;
    std::uint32_t version_major, version_minor, version_patch;
    std::string identifier; // reverse-domain; names the per-user data folders
    std::string package_name;
    std::string authors;
    std::string description;
};

struct WindowConfig {
    std::string label;
    bool create_at_start = true;
    std::string start_page; // path in the packaged content
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool centred = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focused = true;
    bool file_drop = true;
    bool fullscreen = false, maximized = false, always_on_top = false;
    bool incognito = false, zoom_hotkeys = false;
};

struct AppIcon {
    int width = 32, height = 32;
    std::vector<std::uint8_t> rgba; // width * height * 4
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    // The fixed origin the pages are served from.
    std::string scheme;
    std::string host;
    EmbeddedAssetTable assets;
    CspHashTable csp_hashes;
    AppIcon default_icon;
    CommandAccessList access;

    std::string origin() const { return scheme + "://" + host; }
    const WindowConfig* window(std::string_view label) const;
};

// The policy text, directive by directive; the content-delivery source is left out when empty.
std::string build_content_security_policy(std::string_view cdn_source);

AppContext build_app_context(const EmbeddedAssetTable& assets, const CspHashTable& csp_hashes);

} // namespace yvo
