#include "bridge.hpp"

#include "page_scripts.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace yvo::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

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

RefusalLog::~RefusalLog() {
    flush();
}

void RefusalLog::note(const std::string& what) {
    const auto now = clock_();
    if (shown_ < kInFull) {
        std::cerr << "[shell] dropped a request for " << what << "\n";
        if (++shown_ == kInFull)
            std::cerr << "[shell] further dropped requests are counted, one line a minute\n";
        since_ = now;
        return;
    }
    ++counted_;
    if (now - since_ >= std::chrono::minutes(1)) {
        flush();
        since_ = now;
    }
}

void RefusalLog::flush() {
    if (counted_ > 0)
        std::cerr << "[shell] dropped " << counted_
                  << " more requests without this run's key or from outside our page\n";
    counted_ = 0;
}

bool BridgeGate::admits(const std::string& command, const HeaderList& headers, const std::string& page_uri,
                        const std::string& window_label) const {
    const std::string* key = nullptr;
    // Our own pages send no Origin header (same origin); a frame of another origin, a data: or a
    // sandboxed one does, and is dropped like a call without the key.
    bool ours = starts_with(page_uri, origin_ + "/") && !window_label.empty();
    for (const auto& [name, value] : headers) {
        if (name == kKeyHeader)
            key = &value;
        else if (name == "origin" && value != origin_)
            ours = false;
    }
    if (!key || *key != key_) {
        refusals_.note(command + ": wrong bridge key");
        return false;
    }
    if (!ours) {
        refusals_.note(command + ": not sent by our own page");
        return false;
    }
    return true;
}

bool BridgeGate::handle(BridgeCall call, ReplyFn reply) const {
    if (!admits(call.command, call.headers, call.page_uri, call.window_label))
        return false;
    CommandCall cmd;
    cmd.command = std::move(call.command);
    for (const auto& [name, value] : call.headers)
        if (name == "content-type")
            cmd.content_type = value;
    cmd.window_label = std::move(call.window_label);
    cmd.headers = std::move(call.headers);
    cmd.body = std::move(call.body);
    router_.dispatch(std::move(cmd), true, std::move(reply));
    return true;
}

namespace {

void answer_with_body(const BridgeGate& gate, std::string command, SchemeRequest&& request, BodyRead read,
                      std::string body, std::shared_ptr<SchemeResponder> shared) {
    const auto answer = [shared, origin = gate.origin()](CommandReply reply) {
        const HeaderList headers = {{"Content-Type", reply.content_type},
                                    {std::string(kOutcomeHeader), reply.ok ? "ok" : "error"},
                                    {"Access-Control-Allow-Origin", origin},
                                    {"Cache-Control", "no-store"}};
        shared->respond(200, reply.content_type, headers, std::move(reply.body));
    };
    switch (read) {
    case BodyRead::complete:
        break;
    case BodyRead::too_large:
        answer(CommandReply::error(call_too_large_message()));
        return;
    case BodyRead::failed:
        answer(CommandReply::error(call_body_unread_message()));
        return;
    }
    BridgeCall call;
    call.command = std::move(command);
    call.body = std::move(body);
    call.headers = std::move(request.headers);
    call.page_uri = std::move(request.page_uri);
    call.window_label = std::move(request.window_label);
    if (!gate.handle(std::move(call), answer))
        shared->drop();
}

} // namespace

void answer_command_post(const BridgeGate& gate, std::string command, SchemeRequest&& request,
                         std::unique_ptr<SchemeResponder> responder, const Executor* executor) {
    // Refused from its headers, before its body is read: a flood of such calls costs nothing.
    if (!gate.admits(command, request.headers, request.page_uri, request.window_label)) {
        responder->drop();
        return;
    }
    auto shared = std::shared_ptr<SchemeResponder>(std::move(responder));
    if (!request.read_body) {
        answer_with_body(gate, std::move(command), std::move(request), BodyRead::complete, {}, shared);
        return;
    }
    if (!executor) {
        std::string body;
        const BodyRead read = request.read_body(kMaxCallBody, body);
        answer_with_body(gate, std::move(command), std::move(request), read, std::move(body), shared);
        return;
    }
    // A body of many megabytes is read on a worker, so the calls behind it are not held meanwhile;
    // the call goes on, and the request with its stream ends, on the main thread.
    auto held = std::make_shared<SchemeRequest>(std::move(request));
    executor->on_worker([&gate, command = std::move(command), held = std::move(held),
                         shared = std::move(shared), on_main = executor->on_main]() mutable {
        auto body = std::make_shared<std::string>();
        const BodyRead read = held->read_body(kMaxCallBody, *body);
        on_main([&gate, command = std::move(command), held = std::move(held), shared = std::move(shared),
                 read, body]() mutable {
            answer_with_body(gate, std::move(command), std::move(*held), read, std::move(*body), shared);
        });
    });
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
    return nlohmann::json{{"ok", reply.ok}, {"type", reply.content_type}, {"body", base64_encode(reply.body)}}
        .dump();
}

} // namespace yvo::shell
