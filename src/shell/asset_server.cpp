/*
 * Serves packaged, Brotli-compressed content to the web view. serve reduces a URI to its path,
 * resolves it against the embedded table through percent-decoding and page fallbacks, and
 * decompresses the entry on every request. It then picks a content type from the requested name
 * and the leading bytes. For HTML it repairs the text to valid UTF-8, replaces each nonce
 * placeholder with a fresh number from the random member, and extends the context's policy header
 * with those nonces and the configured hashes.
 */
#include "asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace yvo::shell {

namespace {

bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Returns -1 for any non-hex character, which makes percent_decode_lossy keep the '%' as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Input made only of whitespace gives an empty string.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

} // namespace

std::string uri_path(std::string_view uri) {
    std::string_view rest = uri;
    const auto scheme_end = rest.find("://");
    const auto first_slash = rest.find('/');
    if (scheme_end != std::string_view::npos &&
        (first_slash == std::string_view::npos || scheme_end < first_slash)) {
        rest = rest.substr(scheme_end + 3);
        const auto slash = rest.find_first_of("/?#");
        // With nothing after the authority the path is empty, which resolve_asset answers with
        // index.html.
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    const auto cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos)
        rest = rest.substr(0, cut);
    return std::string(rest);
}

// Lead bytes C2–DF, E0–EF and F0–F4 start two-, three- and four-byte sequences. Any other byte at
// or above 0x80 gets one replacement of its own. The allowed range of the second byte is narrowed
// for E0 and F0 (overlong forms), for ED (surrogates) and for F4 (above U+10FFFF).
std::string utf8_lossy(std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; one replacement stands for it when it breaks off.
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (cc < l || cc > h)
                break;
        }
        if (k == len)
            out.append(s.substr(i, len));
        else
            out += kReplacement;
        // Only the valid prefix is skipped, so the byte that broke it is read again as a new lead.
        // For example, E2 82 41 gives one U+FFFD and then 'A'. A sequence cut off by the end of
        // the input also gives one replacement.
        i += k;
    }
    return out;
}

// A '%' that is not followed by two hex digits stays literal. The decoded bytes go through
// utf8_lossy, so "%FF" ends up as U+FFFD.
std::string percent_decode_lossy(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
            if (h >= 0 && l >= 0) {
                raw += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        raw += s[i];
    }
    return utf8_lossy(raw);
}

// Strips one trailing and one leading slash, decodes, and maps an empty path to index.html. It
// tries the key, then key.html, then key/index.html, then /index.html. For example, "/docs/" tries
// "/docs", "/docs.html", "/docs/index.html" and then "/index.html". decoded_path receives the
// decoded path without its leading slash.
const AssetSlot* resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                               std::string* decoded_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    std::string path = percent_decode_lossy(p);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    if (decoded_path)
        *decoded_path = path;
    const std::string key = "/" + path;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (const AssetSlot* slot = table.find(candidate))
            return slot;
    return nullptr;
}

// Only leading bytes are compared, and a body shorter than a signature never matches it. Text
// formats have no signature and give an empty result. The sv literals keep the embedded NUL bytes
// in the lengths. The wasm signature is split into two literals so that "\x00" does not take the
// hex digit 'a' into its escape.
std::string sniff_content_type(std::string_view b) {
    auto has = [&](std::size_t at, std::string_view magic) {
        return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (has(0, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (has(0, "\xff\xd8\xff"sv))
        return "image/jpeg";
    if (has(0, "GIF87a"sv) || has(0, "GIF89a"sv))
        return "image/gif";
    if (has(0, "RIFF"sv) && has(8, "WEBP"sv))
        return "image/webp";
    if (has(0, "RIFF"sv) && has(8, "WAVE"sv))
        return "audio/wav";
    if (has(0, "\x00\x00\x01\x00"sv))
        return "image/vnd.microsoft.icon";
    if (has(0, "wOF2"sv))
        return "font/woff2";
    if (has(0, "wOFF"sv))
        return "font/woff";
    if (has(0, "\x00\x01\x00\x00\x00"sv))
        return "font/ttf";
    if (has(0, "OTTO"sv))
        return "font/otf";
    if (has(0, "\x00"
               "asm"sv))
        return "application/wasm";
    if (has(0, "OggS"sv))
        return "audio/ogg";
    if (has(0, "fLaC"sv))
        return "audio/flac";
    if (has(0, "ID3"sv))
        return "audio/mpeg";
    if (has(0, "%PDF-"sv))
        return "application/pdf";
    if (has(0, "PK\x03\x04"sv))
        return "application/zip";
    if (has(0, "\x1f\x8b"sv))
        return "application/gzip";
    return {};
}

// The extension is the part after the last dot of the last path segment, and a name without one
// falls through to text/html. The requested path is used, not the served key. So "docs", served
// from "/docs/index.html", is typed text/html, and "app.min.js" gives "js".
std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
    if (ends_with(requested_path, ".svg"))
        return "image/svg+xml";
    if (auto sniffed = sniff_content_type(bytes); !sniffed.empty())
        return sniffed;
    const auto slash = requested_path.rfind('/');
    const auto name = slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1);
    const auto dot = name.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (ext == "js" || ext == "mjs")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    if (ext == "json")
        return "application/json";
    if (ext == "txt")
        return "text/plain";
    if (ext == "ico")
        return "image/vnd.microsoft.icon";
    return "text/html";
}

// Splits the policy on ';', trims each piece and drops empty ones, so a trailing ';' adds nothing.
// Only existing script-src and style-src directives are extended: a policy without one gets no
// nonces for it. For example, "default-src 'none'; script-src 'unsafe-eval'" with nonce 42 becomes
// "default-src 'none'; script-src 'unsafe-eval' 'self' 'nonce-42';". An empty policy stays empty.
std::string rewrite_csp(std::string_view policy, std::span<const std::string> script_nonces,
                        std::span<const std::string_view> script_hashes,
                        std::span<const std::string> style_nonces) {
    std::vector<std::string> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        const auto end = policy.find(';', start);
        const auto piece =
            trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty())
            directives.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto extend = [&](std::string& directive, std::span<const std::string> nonces,
                      std::span<const std::string_view> hashes) {
        // With nothing to add the directive keeps its text as it was, and 'self' is not added
        // either.
        if (nonces.empty() && hashes.empty())
            return;
        std::vector<std::string> sources;
        std::size_t pos = 0;
        const std::string_view d = directive;
        const auto name_end = d.find_first_of(" \t");
        const std::string name(d.substr(0, name_end));
        if (name_end != std::string_view::npos) {
            pos = name_end;
            while (pos < d.size()) {
                const auto b = d.find_first_not_of(" \t", pos);
                if (b == std::string_view::npos)
                    break;
                const auto e = d.find_first_of(" \t", b);
                sources.emplace_back(
                    d.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
                pos = e == std::string_view::npos ? d.size() : e;
            }
        }
        // A directive with no sources, such as a bare "script-src", still gains 'self' here.
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
            sources.emplace_back("'self'");
        for (const auto& n : nonces)
            sources.push_back("'nonce-" + n + "'");
        // Hashes are appended verbatim, after the nonces.
        for (const auto& h : hashes)
            sources.emplace_back(h);
        // Rebuilding the directive joins its name and sources with single spaces, replacing the
        // original whitespace.
        directive = name;
        for (const auto& s : sources)
            directive += " " + s;
    };
    for (auto& d : directives) {
        const auto name = std::string_view(d).substr(0, std::string_view(d).find_first_of(" \t"));
        if (name == "script-src")
            extend(d, script_nonces, script_hashes);
        else if (name == "style-src")
            extend(d, style_nonces, {});
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    if (!out.empty())
        out += ';';
    return out;
}

// Every placeholder gets its own number, in text order. The search resumes after the inserted
// number. Text without the placeholder is left unchanged and gives an empty list.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder,
                                     const std::function<std::uint64_t()>& random) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        nonces.push_back(std::to_string(random()));
        text.replace(pos, placeholder.size(), nonces.back());
        pos += nonces.back().size();
    }
    return nonces;
}

// The output buffer is sized to the recorded raw size. A decoder failure, or output of any other
// length, throws, and that exception leaves serve as well.
std::string brotli_decompress(const AssetBlob& blob) {
    std::string out(blob.raw_size, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(blob.size, blob.data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != blob.raw_size)
        throw std::runtime_error("packaged content is damaged");
    return out;
}

AssetResponse AssetServer::serve(std::string_view uri) const {
    AssetResponse r;
    std::string requested;
    const AssetSlot* slot = resolve_asset(ctx->assets, uri_path(uri), &requested);
    if (!slot) {
        // A miss answers 404 with an empty body and no Access-Control-Allow-Origin header.
        r.status = 404;
        r.content_type = "text/plain";
        r.headers = {{"Content-Type", r.content_type}};
        return r;
    }
    r.served_path = std::string(slot->path);
    r.body = brotli_decompress(ctx->assets.blob_of(*slot));
    // The type is chosen from the decompressed bytes before any UTF-8 repair.
    r.content_type = content_type_for(requested, r.body);
    r.headers.emplace_back("Access-Control-Allow-Origin", ctx->origin());
    r.headers.emplace_back("Content-Type", r.content_type);
    // HTML is recognised by the served key's suffix, so a fallback to index.html always gets the
    // policy header. Other content gets none.
    if (ends_with(r.served_path, ".html")) {
        r.body = utf8_lossy(r.body);
        // Script placeholders are filled before style placeholders. Each run of serve draws new
        // numbers from random.
        const auto script_nonces = fill_nonces(r.body, "__SHELL_SCRIPT_NONCE__", random);
        const auto style_nonces = fill_nonces(r.body, "__SHELL_STYLE_NONCE__", random);
        // Global hashes come first, then those for this page. The views point into ctx and stay
        // valid only while it lives.
        std::vector<std::string_view> hashes(ctx->csp_hashes.global.begin(), ctx->csp_hashes.global.end());
        for (const auto& h : ctx->csp_hashes.for_page(r.served_path))
            hashes.push_back(h);
        r.headers.emplace_back("Content-Security-Policy", rewrite_csp(ctx->content_security_policy,
                                                                      script_nonces, hashes, style_nonces));
    }
    return r;
}

} // namespace yvo::shell
