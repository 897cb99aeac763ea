// "/api/ws" on the station port: the APRS control server's WebSocket. Each text frame
// is a send request; it is checked (see aprs_control_core.cpp) and answered with one
// result frame. Faults of kind "aprs:send" make it misbehave: noReply (silence),
// close (cut the socket before answering), reply as a text (that text, not JSON,
// before the result) or as an object (answered instead), delayMs (a late result).
// Control port: GET/DELETE /aprs/received, POST /aprs/config {"secret"}.
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <regex>

#include "endpoints/aprs_control.hpp"
#include "endpoints/endpoints.hpp"
#include "server.hpp"

namespace yvo::sim {

namespace {

bool valid_secret(const std::string& s) {
    static const std::regex pattern("^[A-Z0-9]{12}$");
    return std::regex_match(s, pattern);
}

std::string initial_secret() {
    // The station's configured device secret; set from the environment so no key is built in.
    const char* env = std::getenv("YVO_SIM_DEVICE_SECRET");
    return env ? std::string(env) : std::string();
}

} // namespace

void register_aprs_control(Router& router, Station& station) {
    auto server = std::make_shared<AprsControlServer>(station.options().callsigns, initial_secret());
    if (!server->has_secret())
        station.note("aprs control: no device secret set; commands are refused until POST /aprs/config");

    router.websocket("/api/ws", [&station, server](const std::shared_ptr<WsSession>& ws, const HttpRequest&) {
        ws->on_message = [&station, server](const std::shared_ptr<WsSession>& s, const std::string& text,
                                            bool binary) {
            if (binary) {
                station.log_request(s->id(), "aprs:binary", {{"bytes", text.size()}});
                s->send_text(
                    json{{"success", false}, {"type", "format"}, {"message", "请求必须是文本帧"}, {"raw", ""}}
                        .dump());
                return;
            }
            json result = server->handle(text);
            station.log_request(s->id(), "aprs:send", server->received().back());

            std::optional<Fault> fault = station.take_fault("aprs:send");
            if (fault && fault->close)
                return s->drop();
            if (fault && (fault->no_reply || fault->hang))
                return;
            if (fault && fault->reply) {
                if (fault->reply->is_string())
                    s->send_text(fault->reply->get<std::string>());
                else
                    result = *fault->reply;
            }
            std::string frame = result.dump(-1, ' ', false, json::error_handler_t::replace);
            if (fault && fault->delay_ms > 0) {
                auto timer = std::make_shared<boost::asio::steady_timer>(
                    station.io(), std::chrono::milliseconds(fault->delay_ms));
                std::weak_ptr<WsSession> weak = s;
                timer->async_wait([timer, weak, frame](const boost::system::error_code& ec) {
                    if (auto live = weak.lock(); live && !ec && live->is_open())
                        live->send_text(frame);
                });
                return;
            }
            s->send_text(std::move(frame));
        };
    });

    router.control(
        http::verb::get, "/aprs/received", [server](const HttpRequest& req, std::string_view, Reply reply) {
            reply(json_response(req, http::status::ok,
                                {{"received", server->received()}, {"secretSet", server->has_secret()}}));
        });
    router.control(http::verb::delete_, "/aprs/received",
                   [server](const HttpRequest& req, std::string_view, Reply reply) {
                       server->clear();
                       reply(json_response(req, http::status::ok, {{"cleared", true}}));
                   });
    router.control(http::verb::post, "/aprs/config",
                   [server](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       std::string secret = body.value("secret", "");
                       if (!valid_secret(secret))
                           return reply(json_response(req, http::status::bad_request,
                                                      {{"error", "secret must be 12 of A-Z and 0-9"}}));
                       server->set_secret(secret);
                       reply(json_response(req, http::status::ok, {{"secretSet", true}}));
                   });
}

} // namespace yvo::sim
