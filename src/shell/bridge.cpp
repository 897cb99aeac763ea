/*
 * Native side of page calls. BridgeGate admits a call from its headers alone (this run's key, our
 * origin, a window label), logs refusals through RefusalLog, and passes admitted calls to the
 * command router. Calls of the file group also go through CallOrder: each takes a place on
 * arrival, and its continuation runs only when no earlier unfinished call may act on the same
 * file. answer_command_post drives the POST transport through admission, place, body read (on a
 * worker when an executor is given) and in-turn dispatch, while parse_channel_message and
 * channel_reply_json convert the message-channel form.
 */
#include "bridge.hpp"

#include "page_scripts.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <set>

namespace yvo::shell {

namespace {

// substr clamps its length, so a shorter string simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// ASCII-only lowering, so channel header names match the lower-case names the gate looks up.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// GLib's decoder skips characters outside the alphabet; a body that is not clean Base64 is refused.
std::optional<std::string> base64_decode_strict(const std::string& text) {
    // Length must be a multiple of 4. '=' is allowed only in the last two positions and only when
    // everything after it is '='. "QQ==" passes, while "QQ=A" and "Q=Q=" are refused.
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool pad_ok = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!g_ascii_isalnum(c) && c != '+' && c != '/' && !pad_ok)
            return std::nullopt;
    }
    // Empty text decodes to an empty string without calling GLib.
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

// Flushes on destruction so that drops counted since the last line still get reported.
RefusalLog::~RefusalLog() {
    flush();
}

// The first five drops each print a line, and the fifth also announces counting. Later drops are
// only counted. A count line comes out when a minute has passed since the last printed line,
// checked only when a new drop arrives.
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

// Prints only when something was counted, then resets the count.
void RefusalLog::flush() {
    if (counted_ > 0)
        std::cerr << "[shell] dropped " << counted_
                  << " more requests without this run's key or from outside our page\n";
    counted_ = 0;
}

bool CallOrder::keeps_order(std::string_view command) {
    return starts_with(command, "plugin:fs|");
}

// Places grow from 0, and the map keeps them sorted, so a drain walks the calls in arrival order.
CallOrder::Place CallOrder::arrive(CallFile file) {
    const Place place = next_++;
    calls_.emplace(place, Call{std::move(file), false, {}});
    return place;
}

void CallOrder::ready(Place place, std::optional<std::string> file, std::function<void()> go) {
    const auto at = calls_.find(place);
    // A place that already went on or was never taken is ignored.
    if (at == calls_.end())
        return;
    // From now on the file counts as known, even when it is nullopt (acting on no file).
    at->second.file = {true, std::move(file)};
    at->second.ready = true;
    at->second.go = std::move(go);
    // A call that goes on may answer at once, and another may then be ready in the middle of this
    // loop: the loop that already runs takes it.
    if (draining_)
        return;
    draining_ = true;
    // The whole scan repeats until a pass runs nothing. A continuation may make further calls
    // ready through a nested ready, which returns early, and those calls may sit before the
    // iterator.
    for (bool went = true; went;) {
        went = false;
        // The files of the earlier calls still waiting, and whether one of them does not tell its own.
        std::set<std::string> taken;
        bool unknown = false;
        for (auto it = calls_.begin(); it != calls_.end();) {
            const CallFile& f = it->second.file;
            // A call on no file is always free. A call on a file is blocked by an earlier waiting
            // call on the same file or by one whose file is still unknown. With places 0 (not
            // ready, "a"), 1 (ready, "b") and 2 (ready, "a"), 1 goes on and 2 waits for 0.
            const bool free = !f.path || (!unknown && taken.count(*f.path) == 0);
            if (!it->second.ready || !free) {
                if (!f.known)
                    unknown = true;
                else if (f.path)
                    taken.insert(*f.path);
                ++it;
                continue;
            }
            // The continuation is taken out and the call erased before it runs, so nested calls
            // see it gone. A nested arrive only inserts, which leaves map iterators valid.
            auto next = std::move(it->second.go);
            it = calls_.erase(it);
            went = true;
            // An empty continuation just releases the call's file.
            if (!next)
                continue;
            // Catching the exception keeps the loop going, so draining_ is reset and later calls
            // are not stuck.
            try {
                next();
            } catch (const std::exception& e) {
                std::cerr << "[shell] a call failed on its way: " << e.what() << "\n";
            }
        }
    }
    draining_ = false;
}

// Commands outside the file group take no place and never enter CallOrder.
std::optional<CallOrder::Place> BridgeGate::arrive(const std::string& command, const HeaderList& headers,
                                                   const std::string* body) const {
    if (!CallOrder::keeps_order(command))
        return std::nullopt;
    return order_.arrive(file_of_call(command, headers, body));
}

// Without a place, go runs at once. Otherwise the file is worked out again now that the body may
// be known, and an unknown file is passed on as nullopt.
void BridgeGate::in_turn(std::optional<CallOrder::Place> place, const std::string& command,
                         const HeaderList& headers, const std::string* body, std::function<void()> go) const {
    if (!place) {
        if (go)
            go();
        return;
    }
    const CallFile file = file_of_call(command, headers, body);
    order_.ready(*place, file.known ? file.path : std::nullopt, std::move(go));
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

// Admission is checked again here, so a message-channel call is held to the same rules. A POST is
// checked both before its body is read and here.
bool BridgeGate::handle(BridgeCall call, ReplyFn reply) const {
    if (!admits(call.command, call.headers, call.page_uri, call.window_label))
        return false;
    CommandCall cmd;
    cmd.command = std::move(call.command);
    // When several content-type headers are present, the last one wins.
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

// Always answers with status 200: success or failure travels in the outcome header. Oversized or
// unread bodies get an error answer without reaching the gate. A refusal by the gate drops the
// response with no answer.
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
    // The place is taken on arrival, before the body is read, so order follows arrival rather than
    // when reads finish.
    const auto place = gate.arrive(command, request.headers, nullptr);
    auto shared = std::shared_ptr<SchemeResponder>(std::move(responder));
    // The request and responder are shared because the continuation, the worker task and the final
    // answer all need them.
    auto held = std::make_shared<SchemeRequest>(std::move(request));
    // Once the body is read: the call goes on in its turn, and the request with its stream ends.
    const auto go_on = [&gate, command, held, shared, place](BodyRead read,
                                                             std::shared_ptr<std::string> body) {
        // A body is given only when it was read completely, so the file can be taken from it.
        gate.in_turn(place, command, held->headers, read == BodyRead::complete ? body.get() : nullptr,
                     [&gate, command, held, shared, read, body] {
                         // Moves the request out of held; nothing uses it after this step.
                         answer_with_body(gate, command, std::move(*held), read, std::move(*body), shared);
                     });
    };
    // Without a reader the body is empty and complete. Without an executor the body is read right
    // here on the calling thread.
    if (!held->read_body || !executor) {
        auto body = std::make_shared<std::string>();
        go_on(held->read_body ? held->read_body(kMaxCallBody, *body) : BodyRead::complete, body);
        return;
    }
    // A body of many megabytes is read on a worker, so the calls behind it are not held meanwhile.
    executor->on_worker([held, go_on, on_main = executor->on_main] {
        auto body = std::make_shared<std::string>();
        // Starts as failed, so a throwing read is answered as unread, with any partial body
        // discarded.
        BodyRead read = BodyRead::failed;
        try {
            read = held->read_body(kMaxCallBody, *body);
        } catch (const std::exception& e) {
            // Answered as unread: a call that never came back would hold the later calls on its file.
            std::cerr << "[shell] a call's body could not be read: " << e.what() << "\n";
            std::string().swap(*body);
        }
        on_main([go_on, read, body] { go_on(read, body); });
    });
}

std::optional<BridgeCall> parse_channel_message(const std::string& json_text) {
    // Parsing without exceptions gives a discarded value for bad JSON, which fails the object
    // check.
    const auto msg = nlohmann::json::parse(json_text, nullptr, false);
    if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string())
        return std::nullopt;
    BridgeCall call;
    call.command = msg["command"].get<std::string>();
    if (msg.contains("headers")) {
        if (!msg["headers"].is_object())
            return std::nullopt;
        for (const auto& [name, value] : msg["headers"].items()) {
            // A single header value that is not a string rejects the whole message. page_uri and
            // window_label are left empty here.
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
    // An empty reply body becomes an empty Base64 string.
    return nlohmann::json{{"ok", reply.ok}, {"type", reply.content_type}, {"body", base64_encode(reply.body)}}
        .dump();
}

} // namespace yvo::shell
