/*
 * Assembles the fixed application context: identity, a single main window, the content security
 * policy text, the origin the pages are served from, the packaged tables passed in, a drawn
 * default icon and the command access list. build_app_context is the one place these are put
 * together. AppContext::window then looks a window up in the result by its label.
 */
#include "yvo/app_context.hpp"

#include <cmath>

#ifndef YVO_CSP_CDN_SOURCE
// With no build-time source, the empty string keeps script-src to its two fixed entries.
#define YVO_CSP_CDN_SOURCE ""
#endif

namespace yvo {

// Linear search by label; returns nullptr when no window has that label.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label)
            return &w;
    return nullptr;
}

std::string build_content_security_policy(std::string_view cdn_source) {
    std::string script_src = "'self' 'wasm-unsafe-eval'";
    if (!cdn_source.empty())
        script_src += " " + std::string(cdn_source);
    const std::pair<const char*, std::string> directives[] = {
        {"default-src", "'self'"},
        {"connect-src", "'self' ws: wss: http: https:"},
        {"script-src", script_src},
        {"img-src", "'self' https: data: blob:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"font-src", "'self' https: data:"},
        {"media-src", "'self' blob: https:"},
        // The settings page previews a station's own web page in a frame; our own pages are never framed.
        {"frame-src", "http: https:"},
    };
    // Directives are joined with "; " and the text ends with ';'. So the result starts
    // "default-src 'self'; connect-src" and ends "frame-src http: https:;".
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out += "; ";
        out += name;
        out += ' ';
        out += sources;
    }
    out += ';';
    return out;
}

namespace {

// A plain round badge: the window manager needs some icon, and no bitmap file is worth shipping for it.
AppIcon make_default_icon() {
    AppIcon icon;
    // Four bytes per pixel in RGBA order, so 32 by 32 pixels gives 4096 bytes.
    icon.rgba.resize(static_cast<std::size_t>(icon.width * icon.height * 4));
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            // 15.5 lies midway between pixels 15 and 16 of a 32-pixel side, so the disc is
            // symmetric. Pixels within 15 of the centre are opaque: those farther than 11 form the
            // ring colour and the rest the inner fill. Pixel (0,0) is about 21.9 away, so it stays
            // fully transparent.
            const double dx = x - 15.5, dy = y - 15.5;
            const double d = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * icon.width + x) * 4)];
            const bool inside = d <= 15.0;
            const bool ring = d > 11.0;
            px[0] = inside ? (ring ? 0x1e : 0xf5) : 0;
            px[1] = inside ? (ring ? 0x6f : 0xf7) : 0;
            px[2] = inside ? (ring ? 0xd9 : 0xfa) : 0;
            px[3] = inside ? 0xff : 0;
        }
    }
    return icon;
}

} // namespace

AppContext build_app_context(const EmbeddedAssetTable& assets, const CspHashTable& csp_hashes) {
    AppContext ctx;
    ctx.identity = Identity{
        .product_name = "YVO仪表盘",
        .version = "2.0.3",
        .version_major = 2,
        .version_minor = 0,
        .version_patch = 3,
        .identifier = "net.tavlox.yvodashboard",
        .package_name = "yvo-dashboard",
        .authors = "Tavlox",
        .description = "YVO仪表盘",
    };
    WindowConfig main;
    main.label = "main";
    main.start_page = "index.html";
    // The title is copied from the product name, so the two stay the same.
    main.title = ctx.identity.product_name;
    main.width = 1200;
    main.height = 800;
    main.min_width = 800;
    main.min_height = 600;
    ctx.windows.push_back(std::move(main));
    ctx.content_security_policy = build_content_security_policy(YVO_CSP_CDN_SOURCE);
    // The web view cannot serve plain http itself, so the pages live on a scheme of our own.
    ctx.scheme = "yvo";
    ctx.host = "localhost";
    // The tables hold spans, so copying them copies views onto the generated content and not its
    // bytes.
    ctx.assets = assets;
    ctx.csp_hashes = csp_hashes;
    ctx.default_icon = make_default_icon();
    ctx.access = build_command_access_list();
    return ctx;
}

} // namespace yvo
