// Answers requests for packaged content: path resolution with the page fallbacks, per-request
// decompression, content types, and the policy header with fresh nonces on HTML.
#pragma once

#include "yvo/app_context.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yvo::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AssetResponse {
    int status = 200;
    std::string content_type;
    HeaderList headers; // includes Content-Type
    std::string body;
    std::string served_path; // the table key that was served
};

// The path part of a URI (query and fragment dropped); a bare path passes through.
std::string uri_path(std::string_view uri);
// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);
std::string utf8_lossy(std::string_view s);

// The table entry a request path is answered with, after the ".html", "/index.html" and
// "index.html" fallbacks; nullptr only when the table has no start page.
const AssetSlot* resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                               std::string* decoded_path = nullptr);

// Type that the leading bytes identify (binary formats only); empty when none.
std::string sniff_content_type(std::string_view bytes);
// Full rule: ".svg" first, then the bytes, then the requested path's extension.
std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// Adds 'self' (when missing), the nonces and the hashes to script-src and style-src.
std::string rewrite_csp(std::string_view policy, std::span<const std::string> script_nonces,
                        std::span<const std::string_view> script_hashes,
                        std::span<const std::string> style_nonces);

// Replaces each occurrence of the placeholder with a fresh number; returns the numbers in order.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder,
                                     const std::function<std::uint64_t()>& random);

std::string brotli_decompress(const AssetBlob& blob);

struct AssetServer {
    const AppContext* ctx;
    std::function<std::uint64_t()> random; // nonce source

    AssetResponse serve(std::string_view uri) const;
};

} // namespace yvo::shell
