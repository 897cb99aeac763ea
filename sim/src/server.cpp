#include "server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <iostream>
#include <optional>

namespace yvo::sim {
namespace {

void add_cors(HttpResponse& res, const HttpRequest& req) {
  auto origin = req[http::field::origin];
  res.set(http::field::access_control_allow_origin, origin.empty() ? std::string("*") : std::string(origin));
  res.set(http::field::vary, "Origin");
}

HttpResponse preflight(const HttpRequest& req) {
  HttpResponse res{http::status::no_content, req.version()};
  add_cors(res, req);
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
  auto asked = req[http::field::access_control_request_headers];
  res.set(http::field::access_control_allow_headers, asked.empty() ? std::string("Content-Type, Accept") : std::string(asked));
  res.set(http::field::access_control_max_age, "600");
  if (!req["Access-Control-Request-Private-Network"].empty()) res.set("Access-Control-Allow-Private-Network", "true");
  res.keep_alive(req.keep_alive());
  return res;
}

std::string path_of(std::string_view target) {
  auto q = target.find_first_of("?#");
  return std::string(target.substr(0, q));
}

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Station& station, const Router& router, bool control)
      : stream_(std::move(socket)), station_(station), router_(router), control_(control),
        id_(station.next_connection_id()) {}

  uint64_t id() const override { return id_; }
  const std::string& path() const override { return path_; }
  void drop() override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void start() {
    if (!control_) station_.track(shared_from_this());  // the control port is never dropped
    read_next();
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->body_limit(512ull * 1024 * 1024);  // backup uploads can be large
    stream_.expires_after(std::chrono::seconds(120));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // A request we could not parse still gets an answer; a vanished peer does not.
      bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parse_error && stream_.socket().is_open()) {
        HttpRequest bare;
        bare.version(11);
        bare.keep_alive(false);
        return write(json_response(bare, http::status::bad_request, {{"error", ec.message()}}), bare);
      }
      drop();
      station_.untrack(id_);
      return;
    }
    stream_.expires_never();
    auto req = std::make_shared<HttpRequest>(parser_->release());
    path_ = path_of(req->target());
    try {
      handle(req);
    } catch (const std::exception& e) {
      station_.note(std::string("request failed: ") + e.what());
      write(json_response(*req, http::status::internal_server_error, {{"error", e.what()}}), *req);
    }
  }

  void handle(const std::shared_ptr<HttpRequest>& req) {
    if (!control_ && websocket::is_upgrade(*req)) return upgrade(req);
    if (req->method() == http::verb::options) return write(preflight(*req), *req);

    const HttpRoutes& routes = control_ ? router_.control_http() : router_.station_http();
    bool known = false;
    const HttpRoute* route = routes.find(req->method(), path_, &known);
    if (!control_)
      station_.log_request(id_, route ? route->path : path_,
                           {{"method", std::string(http::to_string(req->method()))}, {"target", std::string(req->target())}});
    if (!route)
      return write(json_response(*req, known ? http::status::method_not_allowed : http::status::not_found,
                                 {{"error", known ? "method not allowed" : "no such path"}, {"path", path_}}),
                   *req);

    std::optional<Fault> fault;
    if (!control_) fault = station_.take_fault(route->path);
    if (fault && (fault->hang || fault->no_reply)) return station_.hold(shared_from_this());
    if (fault && fault->close) return drop();
    if (fault && fault->status > 0)
      return write(json_response(*req, static_cast<http::status>(fault->status), {{"error", "fault"}}), *req);

    auto self = shared_from_this();
    auto answered = std::make_shared<bool>(false);
    Reply reply = [self, req, answered](HttpResponse res) {
      if (*answered) return;
      *answered = true;
      self->write(std::move(res), *req);
    };
    const HttpHandler& handler = route->handler;
    if (fault && fault->delay_ms > 0) {
      auto timer = std::make_shared<asio::steady_timer>(station_.io(), std::chrono::milliseconds(fault->delay_ms));
      timer->async_wait([self, req, timer, &handler, reply](beast::error_code ec) {
        if (!ec) self->run_handler(handler, req, reply);
      });
      return;
    }
    run_handler(handler, req, reply);
  }

  void run_handler(const HttpHandler& handler, const std::shared_ptr<HttpRequest>& req, const Reply& reply) {
    try {
      handler(*req, path_, reply);
    } catch (const std::exception& e) {
      reply(json_response(*req, http::status::bad_request, {{"error", e.what()}}));
    }
  }

  void upgrade(const std::shared_ptr<HttpRequest>& req) {
    const WsHandler* handler = router_.find_websocket(path_);
    uint16_t remote = 0;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote = ep.port();
    if (!handler) {
      station_.log_connection(id_, path_, "ws-unknown-path", remote);
      return write(json_response(*req, http::status::not_found, {{"error", "no such socket"}, {"path", path_}}), *req);
    }
    std::optional<Fault> fault = station_.take_fault(path_);
    if (fault && fault->hang) {
      station_.log_connection(id_, path_, "ws-hang", remote);
      return station_.hold(shared_from_this());
    }
    if (fault && fault->close) {
      station_.log_connection(id_, path_, "ws-closed", remote);
      return drop();
    }
    if (fault && fault->status > 0) {
      station_.log_connection(id_, path_, "ws-rejected", remote);
      return write(json_response(*req, static_cast<http::status>(fault->status), {{"error", "fault"}}), *req);
    }
    auto self = shared_from_this();
    auto go = [self, req, handler]() {
      station_untrack_and_upgrade(self, req, handler);
    };
    if (fault && fault->delay_ms > 0) {
      auto timer = std::make_shared<asio::steady_timer>(station_.io(), std::chrono::milliseconds(fault->delay_ms));
      timer->async_wait([timer, go](beast::error_code e) {
        if (!e) go();
      });
      return;
    }
    go();
  }

  static void station_untrack_and_upgrade(const std::shared_ptr<HttpSession>& self,
                                          const std::shared_ptr<HttpRequest>& req, const WsHandler* handler) {
    if (!self->stream_.socket().is_open()) return;
    self->station_.untrack(self->id_);
    auto ws = std::make_shared<WsSession>(self->stream_.release_socket(), self->station_, self->id_, self->path_);
    ws->start(std::move(*req), handler);
  }

  void write(HttpResponse res, const HttpRequest& req) {
    add_cors(res, req);
    res.keep_alive(req.keep_alive() && res.keep_alive());
    res.prepare_payload();
    auto owned = std::make_shared<HttpResponse>(std::move(res));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, size_t) {
      if (ec || !owned->keep_alive()) {
        beast::error_code ignore;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        self->station_.untrack(self->id_);
        return;
      }
      self->read_next();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Station& station_;
  const Router& router_;
  bool control_;
  uint64_t id_;
  std::string path_;
};

}  // namespace

// ---- WebSocket session ----

WsSession::WsSession(tcp::socket socket, Station& station, uint64_t id, std::string path)
    : ws_(std::move(socket)), station_(station), id_(id), path_(std::move(path)) {}

WsSession::~WsSession() = default;

void WsSession::start(HttpRequest req, const WsHandler* handler) {
  station_.track(shared_from_this());
  uint16_t remote = 0;
  beast::error_code ec;
  auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  if (!ec) remote = ep.port();
  station_.log_connection(id_, path_, "ws", remote);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "yvo-station-sim"); }));
  ws_.read_message_max(64ull * 1024 * 1024);
  auto owned = std::make_shared<HttpRequest>(std::move(req));
  ws_.async_accept(*owned, [self = shared_from_this(), owned, handler](beast::error_code e) {
    if (e) return self->finish();
    try {
      (*handler)(self, *owned);
    } catch (const std::exception& ex) {
      self->station_.note(std::string("socket handler failed: ") + ex.what());
      return self->close(websocket::close_code::internal_error);
    }
    self->read_next();
  });
}

void WsSession::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->finish();
    std::string data = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    bool binary = !self->ws_.got_text();
    if (self->on_message) {
      try {
        self->on_message(self, data, binary);
      } catch (const std::exception& ex) {
        self->station_.note(std::string("frame handler failed: ") + ex.what());
      }
    }
    if (!self->closed_) self->read_next();
  });
}

void WsSession::send_text(std::string text) { enqueue(false, std::move(text)); }

void WsSession::send_binary(std::string bytes) { enqueue(true, std::move(bytes)); }

void WsSession::enqueue(bool binary, std::string bytes) {
  if (closed_ || closing_) return;
  if (queued_bytes_ + bytes.size() > kMaxQueuedSendBytes) {
    station_.note("dropping " + path_ + " client " + std::to_string(id_) + ": it does not read its replies");
    return drop();
  }
  queued_bytes_ += bytes.size();
  outbox_.emplace_back(binary, std::move(bytes));
  if (!writing_) write_next();
}

void WsSession::write_next() {
  if (closed_) return;
  if (outbox_.empty()) {
    writing_ = false;
    if (closing_)
      ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->finish(); });
    return;
  }
  writing_ = true;
  ws_.text(!outbox_.front().first);
  ws_.async_write(asio::buffer(outbox_.front().second), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (!self->outbox_.empty()) {
      self->queued_bytes_ -= self->outbox_.front().second.size();
      self->outbox_.pop_front();
    }
    if (ec) return self->finish();
    self->write_next();
  });
}

void WsSession::close(websocket::close_code code) {
  if (closed_ || closing_) return;
  closing_ = true;
  if (writing_) return;  // write_next closes once the queue is empty
  ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void WsSession::drop() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  finish();
}

void WsSession::finish() {
  if (closed_) return;
  closed_ = true;
  // A write under way still reads the front buffer until its handler runs.
  while (outbox_.size() > (writing_ ? 1u : 0u)) outbox_.pop_back();
  queued_bytes_ = outbox_.empty() ? 0 : outbox_.front().second.size();
  station_.log_closed(id_);
  station_.untrack(id_);
  auto self = shared_from_this();
  auto handler = std::move(on_close);
  on_close = nullptr;
  on_message = nullptr;  // handlers often hold the session; break the cycle
  if (handler) {
    try {
      handler(self);
    } catch (const std::exception& ex) {
      station_.note(std::string("close handler failed: ") + ex.what());
    }
  }
  user_data.reset();
}

// ---- Listener ----

Listener::Listener(asio::io_context& io, Station& station, const Router& router, bool control, uint16_t port)
    : io_(io), station_(station), router_(router), control_(control), port_(port), acceptor_(io), resume_timer_(io) {
  open();
}

void Listener::open() {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port_);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
}

void Listener::accept_next() {
  acceptor_.async_accept([self = shared_from_this(), gen = generation_](beast::error_code ec, tcp::socket socket) {
    if (gen != self->generation_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto session = std::make_shared<HttpSession>(std::move(socket), self->station_, self->router_, self->control_);
      session->start();
    }
    self->accept_next();
  });
}

void Listener::pause(int ms) {
  ++generation_;
  beast::error_code ec;
  acceptor_.close(ec);
  resume_timer_.expires_after(std::chrono::milliseconds(std::max(0, ms)));
  resume_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (e) return;
    try {
      self->open();
      self->accept_next();
    } catch (const std::exception& ex) {
      // The port may still be in use for a moment; try again shortly.
      self->station_.note(std::string("listen again failed: ") + ex.what());
      self->pause(50);
    }
  });
}

}  // namespace yvo::sim
