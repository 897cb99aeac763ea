#pragma once
// A simulator served from a thread of the test process on loopback, with blocking
// Beast clients for the tests that need real connections (hostile frames, a client
// that never reads, work that must not stop the other ports). Every client call has
// a time-out, so a test that goes wrong fails instead of hanging.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "endpoints/endpoints.hpp"
#include "server.hpp"

namespace yvo::sim::testing {

namespace beast = boost::beast;
namespace asio = boost::asio;

class LiveServer {
  public:
    // `add` registers the endpoints the test needs.
    LiveServer(Options options, const std::function<void(Router&, Station&)>& add) {
        options.quiet = true;
        station_ = std::make_unique<Station>(io_, options);
        add(router_, *station_);
        station_listener_ = std::make_shared<Listener>(io_, *station_, router_, false, 0);
        control_listener_ = std::make_shared<Listener>(io_, *station_, router_, true, 0);
        station_listener_->start();
        control_listener_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LiveServer() {
        io_.stop();
        thread_.join();
        // The station (and its worker threads) goes before the io_context it posts to.
        station_.reset();
    }

    uint16_t station_port() const { return station_listener_->port(); }
    uint16_t control_port() const { return control_listener_->port(); }

  private:
    asio::io_context io_;
    Router router_;
    std::unique_ptr<Station> station_;
    std::shared_ptr<Listener> station_listener_, control_listener_;
    std::thread thread_;
};

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request on a fresh connection; status 0 when it could not be had in time.
inline HttpAnswer http_call(uint16_t port, http::verb method, const std::string& target,
                            const std::string& body = "",
                            const std::string& content_type = "application/json",
                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(timeout);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec)
        return {};
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty())
        req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec)
        return {};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec)
        return {};
    return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// A blocking "/ws" client whose reads give up after the time-out.
class WsClient {
  public:
    explicit WsClient(uint16_t port, const std::string& path = "/ws") : ws_(io_) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(std::chrono::seconds(10));
        lowest.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1", path);
        lowest.expires_never();
    }

    void send(const std::string& text) { ws_.write(asio::buffer(text)); }

    // The next frame, or "" when the connection ended or nothing came in time.
    std::string read(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        beast::get_lowest_layer(ws_).expires_after(timeout);
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec)
            return {};
        return beast::buffers_to_string(buffer.data());
    }

    // Reads until the connection ends or goes quiet; answers the bytes read.
    size_t drain(std::chrono::seconds quiet) {
        size_t total = 0;
        for (;;) {
            beast::get_lowest_layer(ws_).expires_after(quiet);
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                ended_ = ec != beast::error::timeout;
                return total;
            }
            total += buffer.size();
        }
    }
    // After drain: whether the server ended the connection (rather than it going quiet).
    bool ended() const { return ended_; }

  private:
    asio::io_context io_;
    beast::websocket::stream<beast::tcp_stream> ws_;
    bool ended_ = false;
};

} // namespace yvo::sim::testing
