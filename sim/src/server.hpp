#pragma once
// Loopback listeners, HTTP sessions and WebSocket sessions (Boost.Beast).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "router.hpp"
#include "station.hpp"

namespace yvo::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Bytes of replies a socket may have waiting to be sent. A client that stops reading
// would otherwise make the simulator hold every reply it asks for; past this it is dropped.
inline constexpr size_t kMaxQueuedSendBytes = 16u * 1024 * 1024;
// Time a client has for a request header. A body must keep coming: each piece within the
// stall time, and the whole at least at the minimum rate once that much time is used, so a
// client trickling its body cannot hold its descriptor for minutes.
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kBodyStallDeadline{5};
inline constexpr uint64_t kMinBodyBytesPerSecond = 4096;
// Request bodies held in memory: small on the station port (its only large body, the
// restore upload, goes to a file); the control port is driven by tests.
inline constexpr uint64_t kMaxRequestBodyBytes = 64 * 1024;
inline constexpr uint64_t kMaxControlBodyBytes = 512ull * 1024 * 1024;
// Largest WebSocket message taken, and what unfinished messages of every socket together
// may hold; a socket past either is dropped.
inline constexpr size_t kMaxWsMessageBytes = 1024 * 1024;
inline constexpr size_t kMaxHeldInputBytes = 64u * 1024 * 1024;
// Entries of the connection log kept (the newest).
inline constexpr size_t kMaxConnectionLogEntries = 10000;
// Descriptors kept free below the open-file limit, for the control port, the log's
// database files and uploads: a flood of connections never takes the last ones.
inline constexpr int kReservedDescriptors = 32;

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket socket, Station& station, uint64_t id, std::string path);
    ~WsSession() override;

    uint64_t id() const override { return id_; }
    const std::string& path() const override { return path_; }
    void drop() override;
    size_t unfinished_bytes() const override { return charged_input_; }
    std::chrono::steady_clock::time_point unfinished_since() const override { return unfinished_since_; }

    void send_text(std::string text);
    void send_binary(std::string bytes);
    // Closing handshake with the given code.
    void close(websocket::close_code code = websocket::close_code::normal);
    bool is_open() const { return !closed_; }

    // Set by the route handler; frames arrive here in order.
    std::function<void(const std::shared_ptr<WsSession>&, const std::string& data, bool binary)> on_message;
    std::function<void(const std::shared_ptr<WsSession>&)> on_close;

    // Per-endpoint state (a timer, a stream position); released with the session.
    std::shared_ptr<void> user_data;

    void start(HttpRequest req, const WsHandler* handler);

  private:
    void read_next();
    void write_next();
    void finish();
    void enqueue(bool binary, std::string bytes);

    websocket::stream<beast::tcp_stream> ws_;
    Station& station_;
    uint64_t id_;
    std::string path_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> outbox_;
    size_t queued_bytes_ = 0;
    size_t charged_input_ = 0; // bytes of the unfinished message counted against the station's bound
    std::chrono::steady_clock::time_point unfinished_since_; // when that message began to arrive
    bool writing_ = false, closed_ = false, closing_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(asio::io_context& io, Station& station, const Router& router, bool control, uint16_t port);
    uint16_t port() const { return port_; }
    void start() { accept_next(); }
    // Closes the listening socket for `ms` so connection attempts are refused, then listens again.
    void pause(int ms);

  private:
    void open();
    void accept_next();
    void accept_later();
    void accepted(tcp::socket socket);

    asio::io_context& io_;
    Station& station_;
    const Router& router_;
    bool control_;
    uint16_t port_;
    tcp::acceptor acceptor_;
    asio::steady_timer resume_timer_, retry_timer_;
    uint64_t generation_ = 0;
};

} // namespace yvo::sim
