/*
 * Routing tables and the HTTP and JSON helpers the endpoints share. HttpRoutes keeps routes in
 * registration order and matches an exact path or a prefix, also telling whether a path is known
 * under another method; Router looks up websocket paths and API keys by exact key. The helpers
 * build no-store responses, guard JSON parsing with a nesting-depth scan, and decode query
 * strings.
 */
#include "router.hpp"

#include <filesystem>

namespace yvo::sim {

// The upload's file is deleted when its owner is destroyed; a failed removal, e.g. a file already
// gone, is ignored rather than thrown from the destructor.
UploadFile::~UploadFile() {
    std::error_code ignore;
    std::filesystem::remove(path_, ignore);
}

void HttpRoutes::add(http::verb method, std::string path, HttpHandler h, bool prefix) {
    HttpRoute r;
    r.method = method;
    r.path = std::move(path);
    r.prefix = prefix;
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

// A prefix route compares only the first r.path.size() characters, so "/audio" also matches
// "/audio/x" and "/audiofoo".
static bool matches(const HttpRoute& r, std::string_view path) {
    return r.prefix ? path.substr(0, r.path.size()) == r.path : path == r.path;
}

// The first route in registration order matching both path and method wins; path_known lets the
// caller tell a wrong method (true) from an unknown path (false).
const HttpRoute* HttpRoutes::find(http::verb method, std::string_view path, bool* path_known) const {
    if (path_known)
        *path_known = false;
    for (const HttpRoute& r : routes_) {
        if (!matches(r, path))
            continue;
        if (path_known)
            *path_known = true;
        if (r.method == method)
            return &r;
    }
    return nullptr;
}

// Ignores the method and returns the first route whose path matches.
const HttpRoute* HttpRoutes::find_any(std::string_view path) const {
    for (const HttpRoute& r : routes_)
        if (matches(r, path))
            return &r;
    return nullptr;
}

const WsHandler* Router::find_websocket(std::string_view path) const {
    auto it = ws_.find(path);
    return it == ws_.end() ? nullptr : &it->second;
}

const ApiHandler* Router::find_api(const std::string& key) const {
    auto it = api_.find(key);
    return it == api_.end() ? nullptr : &it->second;
}

std::vector<std::string> Router::api_keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, _] : api_)
        keys.push_back(k);
    return keys;
}

// The HTTP version and keep-alive follow the request, and no-store keeps clients from caching
// simulated state.
HttpResponse text_response(const HttpRequest& req, http::status status, std::string body,
                           std::string content_type) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    return res;
}

HttpResponse json_response(const HttpRequest& req, http::status status, const json& body) {
    return text_response(req, status, body.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

// Counts bracket depth while skipping string contents, escaped quotes included, and returns true
// as soon as depth passes limit; e.g. "[[1]]" reaches 2. Closers at depth 0 are ignored, and the
// text is not validated here.
bool json_too_deep(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Both a depth refusal and a parse error surface as std::invalid_argument, so callers catch one
// type.
json parse_json(std::string_view text) {
    if (json_too_deep(text))
        throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

// An empty body counts as an empty object rather than a parse error.
json parse_body(const HttpRequest& req) {
    if (req.body().empty())
        return json::object();
    return parse_json(req.body());
}

// Decodes %XX pairs and '+' as a space; a malformed or truncated escape, such as "%G1" or a
// trailing "%4", is kept as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// Reads only after the first '?'; a key without '=' maps to "", a repeated key keeps its last
// value, and an empty segment from "&&" sets the key "".
std::map<std::string, std::string> query_params(std::string_view target) {
    std::map<std::string, std::string> out;
    auto q = target.find('?');
    if (q == std::string_view::npos)
        return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        out[percent_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

} // namespace yvo::sim
