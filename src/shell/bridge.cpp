#include "bridge.hpp"

#include "page_scripts.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace yvo::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// GLib's decoder skips characters outside the alphabet; a body that is not clean Base64 is refused.
std::optional<std::string> base64_decode_strict(const std::string& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool pad_ok = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!g_ascii_isalnum(c) && c != '+' && c != '/' && !pad_ok)
            return std::nullopt;
    }
    if (text.empty())
        return std::string{};
    gsize len = 0;
    g_autofree guchar* raw = g_base64_decode(text.c_str(), &len);
    return std::string(reinterpret_cast<const char*>(raw), len);
}

std::string base64_encode(const std::string& raw) {
    if (raw.empty())
        return {};
    g_autofree gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    return text;
}

} // namespace

bool BridgeGate::handle(BridgeCall call, ReplyFn reply) const {
    CommandCall cmd;
    cmd.command = std::move(call.command);
    std::string key;
    // Our own pages send no Origin header (same origin); a frame of another origin, a data: or a
    // sandboxed one does, and is dropped like a call without the key.
    bool ours = starts_with(call.page_uri, origin_ + "/") && !call.window_label.empty();
    for (const auto& [name, value] : call.headers) {
        if (name == kKeyHeader)
            key = value;
        else if (name == "content-type")
            cmd.content_type = value;
        else if (name == "origin" && value != origin_)
            ours = false;
    }
    if (key != key_) {
        std::cerr << "[shell] dropped a request for " << cmd.command << ": wrong bridge key\n";
        return false;
    }
    if (!ours) {
        std::cerr << "[shell] dropped a request for " << cmd.command << ": not sent by our own page\n";
        return false;
    }
    cmd.window_label = std::move(call.window_label);
    cmd.headers = std::move(call.headers);
    cmd.body = std::move(call.body);
    router_.dispatch(std::move(cmd), true, std::move(reply));
    return true;
}

std::optional<BridgeCall> parse_channel_message(const std::string& json_text) {
    const auto msg = nlohmann::json::parse(json_text, nullptr, false);
    if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string())
        return std::nullopt;
    BridgeCall call;
    call.command = msg["command"].get<std::string>();
    if (msg.contains("headers")) {
        if (!msg["headers"].is_object())
            return std::nullopt;
        for (const auto& [name, value] : msg["headers"].items()) {
            if (!value.is_string())
                return std::nullopt;
            call.headers.emplace_back(lower(name), value.get<std::string>());
        }
    }
    if (msg.contains("body")) {
        if (!msg["body"].is_string())
            return std::nullopt;
        auto body = base64_decode_strict(msg["body"].get<std::string>());
        if (!body)
            return std::nullopt;
        call.body = std::move(*body);
    }
    return call;
}

std::string channel_reply_json(const CommandReply& reply) {
    return nlohmann::json{{"ok", reply.ok}, {"type", reply.content_type}, {"body", base64_encode(reply.body)}}.dump();
}

} // namespace yvo::shell
