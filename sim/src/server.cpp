/*
 * Serves the station and control ports over HTTP and WebSocket on the loopback address. A Listener
 * accepts each connection into an HttpSession, which reads a header, then chooses to refuse the
 * body, read it into memory, or stream it to a temporary file for upload routes, applies any fault
 * the Station has queued for the path, runs the route's handler, writes the reply and loops on
 * kept-alive connections. A WebSocket upgrade on the station port hands the socket to a WsSession,
 * which reads messages in pieces charged against the Station's shared input bound and queues
 * outgoing frames under a byte cap. The Station is the shared state: it tracks connections,
 * charges and releases input, holds faults and logs traffic.
 */
#include "server.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <cerrno>
#include <iostream>
#include <limits>
#include <filesystem>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yvo::sim {
namespace {

// Echoes the request's Origin, or "*" when it has none; Vary: Origin keeps caches from handing one
// origin's answer to another.
void add_cors(HttpResponse& res, const HttpRequest& req) {
    auto origin = req[http::field::origin];
    res.set(http::field::access_control_allow_origin,
            origin.empty() ? std::string("*") : std::string(origin));
    res.set(http::field::vary, "Origin");
}

// Answers a CORS preflight with 204 No Content. It allows whatever headers the client asked for (a
// default pair otherwise), lets the client cache the answer for 600 s, and grants private-network
// access only when the request asks for it.
HttpResponse preflight(const HttpRequest& req) {
    HttpResponse res{http::status::no_content, req.version()};
    add_cors(res, req);
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
    auto asked = req[http::field::access_control_request_headers];
    res.set(http::field::access_control_allow_headers,
            asked.empty() ? std::string("Content-Type, Accept") : std::string(asked));
    res.set(http::field::access_control_max_age, "600");
    if (!req["Access-Control-Request-Private-Network"].empty())
        res.set("Access-Control-Allow-Private-Network", "true");
    res.keep_alive(req.keep_alive());
    return res;
}

// Cuts the query and fragment: "/api/x?a=1#f" gives "/api/x"; a target without either is kept
// whole, since npos takes the whole string.
std::string path_of(std::string_view target) {
    auto q = target.find_first_of("?#");
    return std::string(target.substr(0, q));
}

// One per accepted connection; pending asynchronous operations hold it through shared_from_this,
// so it lives until none is left.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, Station& station, const Router& router, bool control)
        : stream_(std::move(socket)), station_(station), router_(router), control_(control),
          id_(station.next_connection_id()) {}

    uint64_t id() const override { return id_; }
    const std::string& path() const override { return path_; }
    // Errors are ignored because the socket may already be closed; any pending read then completes
    // with an error and ends up in on_read, which untracks the session.
    void drop() override {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    // Only station-port sessions are tracked, so only they can be cut by the Station to make room.
    void start() {
        if (!control_)
            station_.track(shared_from_this()); // the control port is never dropped
        read_next();
    }

    // Nothing is read while a request is handled, so ask the socket itself whether the
    // peer has closed or reset it (a pipelined request still counts as waiting).
    bool peer_waiting() {
        if (!stream_.socket().is_open())
            return false;
        char byte;
        // Peeks one byte without consuming or blocking. A result of 0 means the peer closed; data
        // (a pipelined request) or EAGAIN/EINTR means the connection is still open; any other
        // error, such as a reset, counts as gone.
        ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

  private:
    // A session counts as idle only while it waits for a header; these are the connections the
    // Station may cut to make room.
    bool idle() const override { return reading_header_; }

    // Starts a request from scratch: every parser, upload file and hold from the previous request
    // is cleared before the next header is read.
    void read_next() {
        head_parser_.emplace();
        // Beast refuses a header announcing more than 1 MiB by default; each path's own bound
        // is applied once the header says which path it is (an empty limit would refuse them all).
        head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_.reset();
        file_parser_.reset();
        upload_.reset();
        hold_.reset();
        reading_header_ = true;
        // A client has a few seconds for its header (and a kept-alive one to start its next
        // request): one that trickles bytes in would otherwise hold its descriptor for minutes.
        stream_.expires_after(kHeaderDeadline);
        // Only the header is read here, into a parser with an empty body, so the route can choose
        // how the body is read.
        http::async_read_header(
            stream_, buffer_, *head_parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // Routes are looked up early only for station-port requests that are neither upgrades nor
    // OPTIONS, because only those can be upload routes; everything else takes the in-memory path.
    void on_header(beast::error_code ec) {
        reading_header_ = false;
        if (ec)
            return on_read(ec);
        const auto& head = head_parser_->get();
        path_ = path_of(head.target());
        const HttpRoute* route = nullptr;
        if (!control_ && !websocket::is_upgrade(head) && head.method() != http::verb::options)
            route = router_.station_http().find(head.method(), path_);
        stream_.expires_after(kBodyStallDeadline); // for a refusal written before any body is read
        if (route && route->upload)
            return read_upload(*route);
        // The string parser takes over the header parser's state; bytes already read past the
        // header stay in buffer_.
        parser_.emplace(std::move(*head_parser_));
        // Only the control port (driven by tests) takes large bodies; on the station port a
        // path that takes no upload refuses more than a small body before holding it.
        const uint64_t limit = control_ ? kMaxControlBodyBytes : kMaxRequestBodyBytes;
        // An announced length past the bound is refused before any of the body is read; a
        // chunked body is counted by the parser as it arrives.
        parser_->body_limit(limit);
        if (parser_->content_length().value_or(0) > limit)
            return refuse_too_large(parser_->get().version());
        // On the station port the body's possible size is charged to the Station's bound before
        // reading. A chunked body is charged the full limit, a body announced at 2000 bytes is
        // charged 2000, and a request without a body charges nothing.
        if (!control_) {
            HttpRequest head;
            head.version(parser_->get().version());
            head.keep_alive(false); // the body is never read
            const uint64_t announced = parser_->content_length().value_or(0);
            // What the body may grow to is held until it is read, under the bound for all clients.
            const size_t hold = parser_->chunked() ? limit : announced;
            // A refused charge is answered with 503 and the connection closes, since the unread
            // body would otherwise be parsed as the next request.
            if (hold > 0 && !station_.charge_input(hold)) {
                station_.note("refusing a body on " + path_ + ": clients hold too much unfinished input");
                return write(json_response(head, http::status::service_unavailable,
                                           {{"error", "too many requests at once"}}),
                             head);
            }
            // Whatever was charged here is released in on_read, whether the read succeeds or
            // fails.
            charged_body_ = hold;
        }
        read_body(*parser_);
    }

    // Restarts the pacing clock for this body; read_body_piece measures its deadline from this
    // point.
    template <class Parser> void read_body(Parser& parser) {
        body_started_ = std::chrono::steady_clock::now();
        body_received_ = 0;
        read_body_piece(parser);
    }

    // One piece at a time, so the time a body may take grows only with what has arrived.
    template <class Parser> void read_body_piece(Parser& parser) {
        if (parser.is_done())
            return on_read({});
        const auto now = std::chrono::steady_clock::now();
        // The body may take the stall deadline plus one second for every kMinBodyBytesPerSecond
        // bytes already received, counted from the start of the body.
        const auto earned = body_started_ + kBodyStallDeadline +
                            std::chrono::milliseconds(body_received_ * 1000 / kMinBodyBytesPerSecond);
        // Each read waits at most one stall deadline from now, and never past what the received
        // bytes have earned.
        const auto next = std::min(now + std::chrono::steady_clock::duration(kBodyStallDeadline), earned);
        // Once the earned time has run out, the read ends with a timeout instead of waiting again.
        if (next <= now)
            return on_read(beast::error::timeout);
        stream_.expires_at(next);
        // The parser is captured by reference; it lives in one of the session's optionals, which
        // only read_next clears, and `self` keeps the session alive meanwhile.
        http::async_read_some(stream_, buffer_, parser,
                              [self = shared_from_this(), &parser](beast::error_code ec, size_t n) {
                                  if (ec)
                                      return self->on_read(ec);
                                  self->body_received_ += n;
                                  self->read_body_piece(parser);
                              });
    }

    // A copy of the header is handed to the route's accept callback; a refusal is sent without
    // reading the body.
    void read_upload(const HttpRoute& route) {
        HttpRequest head;
        head.base() = head_parser_->get().base();
        head.keep_alive(head_parser_->get().keep_alive());
        // A body announced larger than the route's limit is refused at once; a chunked body is
        // limited by the parser as it arrives.
        if (head_parser_->content_length().value_or(0) > route.upload_limit)
            return refuse_too_large(head.version());
        // A route without an accept callback gets a default UploadStart, which means no refusal
        // and an empty hold.
        UploadStart start = route.accept ? route.accept(head) : UploadStart{};
        if (start.refusal) {
            head.keep_alive(false); // the body is never read
            return write(std::move(*start.refusal), head);
        }
        // The hold stays with the session until the upload handler takes it or a read error clears
        // it.
        hold_ = std::move(start.hold);
        file_parser_.emplace(std::move(*head_parser_));
        file_parser_->body_limit(route.upload_limit);
        auto dir = std::filesystem::temp_directory_path();
        std::string pattern = (dir / "yvo-sim-upload-XXXXXX").string();
        // mkstemp creates a uniquely named file and writes the chosen name into `pattern`. The
        // descriptor is closed because file_body reopens the file by name.
        int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            head.keep_alive(false);
            return write(json_response(head, http::status::insufficient_storage,
                                       {{"error", "cannot store the upload"}}),
                         head);
        }
        ::close(fd);
        // From here the temporary file is tied to upload_ and to the references later handed to
        // the upload handler.
        upload_ = std::make_shared<UploadFile>(pattern);
        beast::error_code ec;
        file_parser_->get().body().open(pattern.c_str(), beast::file_mode::write, ec);
        // If the file cannot be opened for writing, the request is answered with 507 and the
        // connection closes.
        if (ec) {
            head.keep_alive(false);
            return write(json_response(head, http::status::insufficient_storage,
                                       {{"error", "cannot store the upload"}}),
                         head);
        }
        read_body(*file_parser_);
    }

    // Used when a body is refused before it is read; the connection must close, or the unread body
    // bytes would be taken as the next request.
    void refuse_too_large(unsigned version) {
        HttpRequest head;
        head.version(version);
        head.keep_alive(false); // the body is never read
        write(json_response(head, http::status::payload_too_large, {{"error", "request body too large"}}),
              head);
    }

    // The charge is released first, so every outcome, error or success, gives back the input
    // counted for this body.
    void on_read(beast::error_code ec) {
        station_.release_input(charged_body_);
        charged_body_ = 0;
        if (ec) {
            upload_.reset();
            hold_.reset();
            // A request we could not parse still gets an answer; a vanished peer does not.
            bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (parse_error && stream_.socket().is_open()) {
                HttpRequest bare;
                bare.version(11);
                bare.keep_alive(false);
                // A body past the parser's limit is answered with 413; any other parse error is
                // answered with 400 and its message.
                bool too_large = ec == http::error::body_limit;
                return write(
                    json_response(
                        bare, too_large ? http::status::payload_too_large : http::status::bad_request,
                        {{"error", too_large ? std::string("request body too large") : ec.message()}}),
                    bare);
            }
            drop();
            station_.untrack(id_);
            return;
        }
        // No deadline while the request is handled, since a handler or an injected delay may
        // answer much later.
        stream_.expires_never();
        std::shared_ptr<HttpRequest> req;
        // For an upload the file is closed before the handler sees it, and the request is rebuilt
        // from the header alone; the body reaches the handler through upload_.
        if (file_parser_) {
            file_parser_->get().body().close();
            req = std::make_shared<HttpRequest>();
            req->base() = file_parser_->get().base();
            req->keep_alive(file_parser_->get().keep_alive());
            file_parser_.reset();
        } else {
            req = std::make_shared<HttpRequest>(parser_->release());
        }
        path_ = path_of(req->target());
        try {
            // Exceptions thrown while the request is dispatched are answered with 500; run_handler
            // catches handler exceptions itself and answers them with 400.
            handle(req);
        } catch (const std::exception& e) {
            station_.note(std::string("request failed: ") + e.what());
            write(json_response(*req, http::status::internal_server_error, {{"error", e.what()}}), *req);
        }
    }

    // Upgrades are taken only on the station port. OPTIONS is answered before any route lookup, so
    // a preflight succeeds on every path.
    void handle(const std::shared_ptr<HttpRequest>& req) {
        if (!control_ && websocket::is_upgrade(*req))
            return upgrade(req);
        if (req->method() == http::verb::options)
            return write(preflight(*req), *req);

        const HttpRoutes& routes = control_ ? router_.control_http() : router_.station_http();
        bool known = false;
        const HttpRoute* route = routes.find(req->method(), path_, &known);
        // Logged under the route's registered path when one matched, so all requests to a prefix
        // route are logged under its prefix.
        if (!control_)
            station_.log_request(id_, route ? route->path : path_,
                                 {{"method", std::string(http::to_string(req->method()))},
                                  {"target", std::string(req->target())}});
        if (!route)
            return write(
                json_response(*req, known ? http::status::method_not_allowed : http::status::not_found,
                              {{"error", known ? "method not allowed" : "no such path"}, {"path", path_}}),
                *req);

        // Faults apply only on the station port and are checked in this order: hang or no_reply
        // holds the connection unanswered, close drops it, and a status is sent in place of the
        // handler's answer. A delay only postpones the handler.
        std::optional<Fault> fault;
        if (!control_)
            fault = station_.take_fault(route->path);
        if (fault && (fault->hang || fault->no_reply))
            return station_.hold(shared_from_this());
        if (fault && fault->close)
            return drop();
        if (fault && fault->status > 0)
            return write(json_response(*req, static_cast<http::status>(fault->status), {{"error", "fault"}}),
                         *req);

        auto self = shared_from_this();
        // Shared by every copy of the Reply, so only the first call writes; later calls, such as
        // an error answer after a late reply, are ignored.
        auto answered = std::make_shared<bool>(false);
        Reply reply(
            [self, req, answered](HttpResponse res) {
                if (*answered)
                    return;
                *answered = true;
                self->write(std::move(res), *req);
            },
            [self] { return self->peer_waiting(); });
        // The timer captures itself to stay alive until it fires; if it is cancelled, the handler
        // never runs.
        if (fault && fault->delay_ms > 0) {
            auto timer = std::make_shared<asio::steady_timer>(station_.io(),
                                                              std::chrono::milliseconds(fault->delay_ms));
            timer->async_wait([self, req, timer, route, reply](beast::error_code ec) {
                if (!ec)
                    self->run_handler(*route, req, reply);
            });
            return;
        }
        run_handler(*route, req, reply);
    }

    // Upload routes receive the file and the hold moved out of the session. An exception becomes a
    // 400 through the Reply, which is ignored if the handler has already answered.
    void run_handler(const HttpRoute& route, const std::shared_ptr<HttpRequest>& req, const Reply& reply) {
        try {
            if (route.upload)
                route.upload(*req, std::move(upload_), std::move(hold_), reply);
            else
                route.handler(*req, path_, reply);
        } catch (const std::exception& e) {
            reply(json_response(*req, http::status::bad_request, {{"error", e.what()}}));
        }
    }

    // The remote port is only logged; a failed endpoint lookup leaves it at 0. Unknown socket
    // paths get a 404. Faults apply here as for HTTP routes, except that there is no no_reply
    // case.
    void upgrade(const std::shared_ptr<HttpRequest>& req) {
        const WsHandler* handler = router_.find_websocket(path_);
        uint16_t remote = 0;
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec)
            remote = ep.port();
        if (!handler) {
            station_.log_connection(id_, path_, "ws-unknown-path", remote);
            return write(
                json_response(*req, http::status::not_found, {{"error", "no such socket"}, {"path", path_}}),
                *req);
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
            return write(json_response(*req, static_cast<http::status>(fault->status), {{"error", "fault"}}),
                         *req);
        }
        auto self = shared_from_this();
        auto go = [self, req, handler]() { station_untrack_and_upgrade(self, req, handler); };
        if (fault && fault->delay_ms > 0) {
            auto timer = std::make_shared<asio::steady_timer>(station_.io(),
                                                              std::chrono::milliseconds(fault->delay_ms));
            timer->async_wait([timer, go](beast::error_code e) {
                if (!e)
                    go();
            });
            return;
        }
        go();
    }

    // The step is skipped if the connection closed during a delay. The HTTP session is untracked
    // because the WebSocket session tracks itself under the same id; release_socket moves the
    // socket away, and the HttpSession ends once its callbacks let go.
    static void station_untrack_and_upgrade(const std::shared_ptr<HttpSession>& self,
                                            const std::shared_ptr<HttpRequest>& req,
                                            const WsHandler* handler) {
        if (!self->stream_.socket().is_open())
            return;
        self->station_.untrack(self->id_);
        auto ws = std::make_shared<WsSession>(self->stream_.release_socket(), self->station_, self->id_,
                                              self->path_);
        ws->start(std::move(*req), handler);
    }

    // CORS headers go on every response. The connection stays open only if both the request and
    // the response allow it, and the response is shared with the completion handler because
    // async_write needs it alive until it finishes.
    void write(HttpResponse res, const HttpRequest& req) {
        add_cors(res, req);
        res.keep_alive(req.keep_alive() && res.keep_alive());
        res.prepare_payload();
        auto owned = std::make_shared<HttpResponse>(std::move(res));
        http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, size_t) {
            // After an error or a closing response only the sending side is shut down, so the
            // reply can drain to the peer; the session is untracked.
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
    // Only one of the three parsers serves a given request; the header parser's state is moved
    // into whichever reads the body.
    std::optional<http::request_parser<http::empty_body>> head_parser_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::request_parser<http::file_body>> file_parser_;
    std::shared_ptr<UploadFile> upload_;
    std::shared_ptr<void> hold_;
    bool reading_header_ = false;
    std::chrono::steady_clock::time_point body_started_;
    uint64_t body_received_ = 0;
    size_t charged_body_ = 0; // bytes of the body being read counted against the station's bound
    Station& station_;
    const Router& router_;
    bool control_;
    uint64_t id_;
    std::string path_;
};

} // namespace

// ---- WebSocket session ----

WsSession::WsSession(tcp::socket socket, Station& station, uint64_t id, std::string path)
    : ws_(std::move(socket)), station_(station), id_(id), path_(std::move(path)) {}

WsSession::~WsSession() = default;

// The session is tracked and logged before the handshake completes. Suggested server timeouts
// apply, and messages above kMaxWsMessageBytes are rejected. The upgrade request is kept alive in
// `owned` for the asynchronous accept. The read loop starts only after the socket handler has run,
// so handlers are in place before the first message arrives.
void WsSession::start(HttpRequest req, const WsHandler* handler) {
    station_.track(shared_from_this());
    uint16_t remote = 0;
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec)
        remote = ep.port();
    station_.log_connection(id_, path_, "ws", remote);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "yvo-station-sim"); }));
    ws_.read_message_max(kMaxWsMessageBytes);
    auto owned = std::make_shared<HttpRequest>(std::move(req));
    ws_.async_accept(*owned, [self = shared_from_this(), owned, handler](beast::error_code e) {
        if (e)
            return self->finish();
        try {
            (*handler)(self, *owned);
        } catch (const std::exception& ex) {
            self->station_.note(std::string("socket handler failed: ") + ex.what());
            return self->close(websocket::close_code::internal_error);
        }
        self->read_next();
    });
}

// The Station is charged for each piece as it arrives. For example, a first 64 KiB piece charges
// 65,536 bytes; a next 30 KiB piece, with 94 KiB now held, charges 30 KiB more. unfinished_since_
// marks when this session began holding an unfinished message.
void WsSession::read_next() {
    // Read in pieces so an unfinished message is counted against the bound for all clients.
    ws_.async_read_some(buffer_, 64 * 1024, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec)
            return self->finish();
        const size_t held = self->buffer_.size();
        if (held > self->charged_input_) {
            if (self->charged_input_ == 0)
                self->unfinished_since_ = std::chrono::steady_clock::now();
            // The Station may make room by cutting other sessions; if it still refuses, this
            // client is dropped.
            if (!self->station_.charge_input_making_room(*self, held - self->charged_input_)) {
                self->station_.note("dropping " + self->path_ + " client " + std::to_string(self->id_) +
                                    ": clients hold too much unfinished input");
                return self->drop();
            }
            self->charged_input_ = held;
        }
        if (!self->ws_.is_message_done())
            return self->read_next();
        // Once the message is complete it is copied out, the buffer is emptied and all of its
        // charge is released before the handler runs.
        std::string data = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->buffer_.shrink_to_fit(); // a large message's room goes back at once
        self->station_.release_input(self->charged_input_);
        self->charged_input_ = 0;
        bool binary = !self->ws_.got_text();
        if (self->on_message) {
            try {
                self->on_message(self, data, binary);
            } catch (const std::exception& ex) {
                self->station_.note(std::string("frame handler failed: ") + ex.what());
            }
        }
        // The handler may have closed or dropped the session; reading stops then.
        if (!self->closed_)
            self->read_next();
    });
}

void WsSession::send_text(std::string text) {
    enqueue(false, std::move(text));
}

void WsSession::send_binary(std::string bytes) {
    enqueue(true, std::move(bytes));
}

// Frames are silently ignored once the session is closing or closed. A client whose unsent frames
// would pass kMaxQueuedSendBytes is dropped rather than left to queue without bound.
void WsSession::enqueue(bool binary, std::string bytes) {
    if (closed_ || closing_)
        return;
    if (queued_bytes_ + bytes.size() > kMaxQueuedSendBytes) {
        station_.note("dropping " + path_ + " client " + std::to_string(id_) +
                      ": it does not read its replies");
        return drop();
    }
    queued_bytes_ += bytes.size();
    outbox_.emplace_back(binary, std::move(bytes));
    if (!writing_)
        write_next();
}

// Only one write runs at a time. The front frame stays in the outbox until its handler runs, which
// keeps the buffer valid. Once the queue drains and a close was requested, the close frame is
// sent.
void WsSession::write_next() {
    if (closed_)
        return;
    if (outbox_.empty()) {
        writing_ = false;
        if (closing_)
            ws_.async_close(websocket::close_code::normal,
                            [self = shared_from_this()](beast::error_code) { self->finish(); });
        return;
    }
    writing_ = true;
    ws_.text(!outbox_.front().first);
    ws_.async_write(asio::buffer(outbox_.front().second),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                        // The front can be popped only once; finish keeps the frame being written,
                        // so the count of queued bytes stays consistent.
                        if (!self->outbox_.empty()) {
                            self->queued_bytes_ -= self->outbox_.front().second.size();
                            self->outbox_.pop_front();
                        }
                        if (ec)
                            return self->finish();
                        self->write_next();
                    });
}

// Setting closing_ stops new frames from being queued; when a write is running, the close is
// deferred until the queue empties.
void WsSession::close(websocket::close_code code) {
    if (closed_ || closing_)
        return;
    closing_ = true;
    if (writing_)
        return; // write_next closes once the queue is empty
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->finish(); });
}

// A hard close with no close frame, then the same cleanup as an orderly close.
void WsSession::drop() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    finish();
}

// Runs only once, guarded by closed_. Input charges are released, unsent frames are discarded
// except the one being written, and queued_bytes_ is set to match. on_close is moved out and
// cleared before it is called, so it cannot run twice.
void WsSession::finish() {
    if (closed_)
        return;
    closed_ = true;
    station_.release_input(charged_input_);
    charged_input_ = 0;
    // A write under way still reads the front buffer until its handler runs.
    while (outbox_.size() > (writing_ ? 1u : 0u))
        outbox_.pop_back();
    queued_bytes_ = outbox_.empty() ? 0 : outbox_.front().second.size();
    station_.log_closed(id_);
    station_.untrack(id_);
    auto self = shared_from_this();
    auto handler = std::move(on_close);
    on_close = nullptr;
    on_message = nullptr; // handlers often hold the session; break the cycle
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
    : io_(io), station_(station), router_(router), control_(control), port_(port), acceptor_(io),
      resume_timer_(io), retry_timer_(io) {
    // The port is bound at construction, so a failure to listen surfaces as an exception from the
    // constructor.
    open();
}

// Listens on loopback only. The actual port is read back, so port 0 becomes the port the system
// chose, and a later reopen after pause binds that same port again.
void Listener::open() {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port_);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
}

// Each callback carries the generation it was started under. pause increments the generation, so
// callbacks from a closed acceptor, and the operation_aborted they report, are ignored.
void Listener::accept_next() {
    acceptor_.async_accept(
        [self = shared_from_this(), gen = generation_](beast::error_code ec, tcp::socket socket) {
            if (gen != self->generation_ || ec == asio::error::operation_aborted)
                return;
            if (ec) {
                self->station_.note(std::string("accept failed: ") + ec.message());
                // Out of descriptors, the waiting connection stays queued: cutting a connection that
                // has not sent its header makes room for it at once. Without one to cut (or after
                // another failure) trying again at once would fail again at once, burning a core.
                const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                                ec == beast::error_code(ENFILE, beast::system_category());
                // When cutting an idle connection freed a descriptor, the next accept is tried at
                // once; otherwise accept_later waits 50 ms first.
                if (out_of_descriptors && self->station_.drop_oldest_idle())
                    return self->accept_next();
                return self->accept_later();
            }
            self->accepted(std::move(socket));
            self->accept_next();
        });
}

// Waits 50 ms before the next accept, unless pause has changed the generation in the meantime.
void Listener::accept_later() {
    retry_timer_.expires_after(std::chrono::milliseconds(50));
    retry_timer_.async_wait([self = shared_from_this(), gen = generation_](beast::error_code ec) {
        if (!ec && gen == self->generation_)
            self->accept_next();
    });
}

namespace {
// Whether a new descriptor lies in the reserve below the open-file limit. Descriptors are
// handed out lowest first, so every one below it is in use.
bool in_reserve(int fd) {
    // An unknown or unlimited limit means no reserve. Otherwise, with a limit L, any descriptor at
    // or above L - kReservedDescriptors lies in the reserve.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return static_cast<rlim_t>(fd) + kReservedDescriptors >= limit.rlim_cur;
}
} // namespace

// In the reserve, the oldest idle connection is cut first on either port. The new connection is
// refused only on the station port, and only if no idle connection could be cut.
void Listener::accepted(tcp::socket socket) {
    // Near the limit, the oldest connection that has not even sent its header makes room;
    // without one, a station-port connection is turned away (the control port uses the reserve).
    if (in_reserve(socket.native_handle()) && !station_.drop_oldest_idle() && !control_) {
        station_.note("refusing a connection: out of descriptors");
        beast::error_code ignore;
        socket.close(ignore);
        return;
    }
    auto session = std::make_shared<HttpSession>(std::move(socket), station_, router_, control_);
    session->start();
}

// Closing the acceptor aborts the pending accept, and negative delays count as zero. A failed
// reopen calls pause(50), which increments the generation again and retries.
void Listener::pause(int ms) {
    ++generation_;
    beast::error_code ec;
    acceptor_.close(ec);
    resume_timer_.expires_after(std::chrono::milliseconds(std::max(0, ms)));
    resume_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (e)
            return;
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

} // namespace yvo::sim
