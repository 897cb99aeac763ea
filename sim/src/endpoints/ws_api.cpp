// "/ws": the station's request/reply socket. Requests are JSON envelopes
// {type, subType, data}; every registered type/subType has its handler (router.api).
#include <boost/asio/steady_timer.hpp>
#include <cmath>

#include "endpoints/endpoints.hpp"
#include "server.hpp"

namespace yvo::sim {

// A missing or null field gives fallback, an integer is returned as is, and a float only when
// whole; e.g. 20.0 gives 20, while 20.5 or the text "20" throw ApiError with kCodeBadRequest.
int64_t int_field(const json& data, const char* name, int64_t fallback) {
    if (!data.contains(name) || data[name].is_null())
        return fallback;
    const json& v = data[name];
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Whole numbers sent as floats are fine; the range check keeps the cast defined.
        if (d >= -9.2e18 && d <= 9.2e18 && d == std::floor(d))
            return static_cast<int64_t>(d);
    }
    throw ApiError(kCodeBadRequest, std::string(name) + " must be an integer");
}

// Same missing-or-null rule as int_field; any non-string value, numbers included, is refused
// rather than converted.
std::string text_field(const json& data, const char* name, const std::string& fallback) {
    if (!data.contains(name) || data[name].is_null())
        return fallback;
    if (!data[name].is_string())
        throw ApiError(kCodeBadRequest, std::string(name) + " must be a text");
    return data[name].get<std::string>();
}

namespace {

// The replace error handler makes dump substitute invalid UTF-8 in strings instead of throwing
// while a reply is built.
std::string reply_text(const std::string& type, const std::string& sub_type, int code, const json& data) {
    return json{{"type", type}, {"subType", sub_type}, {"code", code}, {"data", data}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

// Steps run in a fixed order: refuse binary, refuse over-deep nesting, parse, check the envelope,
// log, apply any injected fault, then dispatch. Each refusal answers type "error" with
// "errorResponse" and returns, leaving the socket open.
void handle_frame(const Router& router, Station& station, const std::shared_ptr<WsSession>& ws,
                  const std::string& text, bool binary) {
    json envelope;
    if (binary) {
        station.log_request(ws->id(), "binary", {{"bytes", text.size()}});
        ws->send_text(reply_text("error", "errorResponse", kCodeBadRequest,
                                 {{"message", "binary frames are not requests"}}));
        return;
    }
    // The depth scan runs before json::parse, so a deeply nested text is refused without the
    // parser recursing through it.
    if (json_too_deep(text)) {
        station.log_request(ws->id(), "too-deep", {{"bytes", text.size()}});
        ws->send_text(
            reply_text("error", "errorResponse", kCodeBadRequest,
                       {{"message", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"}}));
        return;
    }
    try {
        envelope = json::parse(text);
    } catch (const std::exception&) {
        station.log_request(ws->id(), "unparsable", {{"text", text.substr(0, 200)}});
        ws->send_text(reply_text("error", "errorResponse", kCodeBadRequest, {{"message", "not JSON"}}));
        return;
    }
    if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_string() ||
        !envelope.contains("subType") || !envelope["subType"].is_string()) {
        station.log_request(ws->id(), "malformed", {{"text", text.substr(0, 200)}});
        ws->send_text(reply_text("error", "errorResponse", kCodeBadRequest,
                                 {{"message", "type and subType are required"}}));
        return;
    }
    const std::string type = envelope["type"].get<std::string>();
    const std::string sub_type = envelope["subType"].get<std::string>();
    const std::string key = type + ":" + sub_type;
    // A missing or null data becomes an empty object; any other non-object data is still logged
    // and then refused below.
    json data = envelope.contains("data") && !envelope["data"].is_null() ? envelope["data"] : json::object();
    station.log_request(ws->id(), key, data);

    // A fault for this key can override the normal path: close drops the socket, no_reply or hang
    // sends nothing, reply replaces the handler's data, code replaces the result code, and
    // delay_ms postpones sending.
    std::optional<Fault> fault = station.take_fault(key);
    if (fault && fault->close)
        return ws->drop();
    if (fault && (fault->no_reply || fault->hang))
        return;

    ApiResult result;
    // An injected reply skips the object check and the handler entirely, and keeps the default sub
    // type "<subType>Response".
    if (fault && fault->reply) {
        result.data = *fault->reply;
    } else if (!data.is_object()) {
        result = {kCodeBadRequest, {{"message", "data must be an object"}}, ""};
    } else if (const ApiHandler* handler = router.find_api(key)) {
        try {
            ApiContext ctx{ws};
            result = (*handler)(data, ctx);
        } catch (const ApiError& e) {
            result = {e.code, {{"message", e.what()}}, ""};
        } catch (const std::exception& e) {
            result = {kCodeBadRequest, {{"message", e.what()}}, ""};
        }
    } else {
        result = {kCodeUnknownRequest, {{"message", "unknown request " + key}}, ""};
    }
    if (fault && fault->code)
        result.code = *fault->code;
    // The sub type is subType plus "Response", e.g. "getInfo" answers "getInfoResponse", unless
    // the handler set its own, as getListRange does.
    std::string reply = reply_text(type, result.sub_type.empty() ? sub_type + "Response" : result.sub_type,
                                   result.code, result.data);
    if (fault && fault->delay_ms > 0) {
        // Later replies on the same socket overtake this one: the station answers in any order.
        auto timer = std::make_shared<boost::asio::steady_timer>(station.io(),
                                                                 std::chrono::milliseconds(fault->delay_ms));
        // The timer keeps only a weak pointer, so a session closed during the delay is not kept
        // alive and gets no send; capturing timer keeps the timer itself alive until it fires.
        std::weak_ptr<WsSession> weak = ws;
        timer->async_wait([timer, weak, reply](const boost::system::error_code& ec) {
            if (auto s = weak.lock(); s && !ec)
                s->send_text(reply);
        });
        return;
    }
    ws->send_text(std::move(reply));
}

} // namespace

// Each connection on "/ws" gets its own on_message callback; router and station are captured by
// reference and must outlive every session.
void register_ws_api(Router& router, Station& station) {
    router.websocket("/ws", [&router, &station](const std::shared_ptr<WsSession>& ws, const HttpRequest&) {
        ws->on_message = [&router, &station](const std::shared_ptr<WsSession>& s, const std::string& text,
                                             bool binary) { handle_frame(router, station, s, text, binary); };
    });
}

} // namespace yvo::sim
