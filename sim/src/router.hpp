#pragma once
// Route tables of the simulator. Each endpoint registers itself from its own source
// file (see endpoints.hpp); the server looks routes up here.
#include <boost/beast/http.hpp>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace yvo::sim {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using json = nlohmann::json;

class WsSession;

// Hands the answer back to the connection; may be called later (from a timer), once.
class Reply {
  public:
    Reply() = default;
    Reply(std::function<void(HttpResponse)> send, std::function<bool()> waiting = {})
        : send_(std::move(send)), waiting_(std::move(waiting)) {}
    void operator()(HttpResponse res) const {
        if (send_)
            send_(std::move(res));
    }
    // Whether the client still waits for the answer: its connection is open and it has not
    // hung up. Work that takes long asks before it changes anything on the client's behalf.
    bool waiting() const { return !waiting_ || waiting_(); }

  private:
    std::function<void(HttpResponse)> send_;
    std::function<bool()> waiting_;
};
using HttpHandler = std::function<void(const HttpRequest&, std::string_view path, Reply reply)>;
// Called once the WebSocket handshake is done; the handler sets the session's callbacks.
using WsHandler = std::function<void(const std::shared_ptr<WsSession>&, const HttpRequest&)>;

// A "/ws" request: the envelope's data in, the reply's code and data out.
struct ApiResult {
    ApiResult(int c = 0, json d = json::object(), std::string sub = {})
        : code(c), data(std::move(d)), sub_type(std::move(sub)) {}
    int code;
    json data;
    std::string sub_type; // reply subType when it is not the request's + "Response"
};
struct ApiContext {
    std::shared_ptr<WsSession> session; // the socket the request came on
};
using ApiHandler = std::function<ApiResult(const json& data, ApiContext& ctx)>;

// A request body the server wrote to a file of its own; the file goes with the last reference.
class UploadFile {
  public:
    explicit UploadFile(std::string path) : path_(std::move(path)) {}
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Whether an upload may start, decided on its header before any of the body is read: a
// refusal is answered at once (the body is never read); `hold` is kept for as long as the
// upload and its handling last.
struct UploadStart {
    std::optional<HttpResponse> refusal;
    std::shared_ptr<void> hold;
};
using UploadAccept = std::function<UploadStart(const HttpRequest& head)>;
// `req` carries the header only; the body is in `body`.
using UploadHandler = std::function<void(const HttpRequest& req, std::shared_ptr<UploadFile> body,
                                         std::shared_ptr<void> hold, Reply reply)>;

struct HttpRoute {
    http::verb method = http::verb::get;
    std::string path;
    bool prefix = false; // path is a prefix ("/api/grid2addr/" + locator)
    HttpHandler handler;
    // Set for a route whose body is streamed to a file (up to upload_limit bytes).
    UploadAccept accept;
    UploadHandler upload;
    uint64_t upload_limit = 0;
};

class HttpRoutes {
  public:
    void add(http::verb method, std::string path, HttpHandler h, bool prefix = false);
    void add(HttpRoute route) { routes_.push_back(std::move(route)); }
    // The route for method and path; *path_known tells a 405 from a 404.
    const HttpRoute* find(http::verb method, std::string_view path, bool* path_known = nullptr) const;
    const HttpRoute* find_any(std::string_view path) const;

  private:
    std::vector<HttpRoute> routes_;
};

class Router {
  public:
    // Station port.
    void http(http::verb method, std::string path, HttpHandler h) {
        station_http_.add(method, std::move(path), std::move(h));
    }
    void http_prefix(http::verb method, std::string prefix, HttpHandler h) {
        station_http_.add(method, std::move(prefix), std::move(h), true);
    }
    // A station-port route whose body (up to `limit` bytes) goes to a temporary file instead
    // of memory; `accept` may refuse it on its header.
    void upload(http::verb method, std::string path, uint64_t limit, UploadAccept accept, UploadHandler h) {
        HttpRoute r;
        r.method = method;
        r.path = std::move(path);
        r.accept = std::move(accept);
        r.upload = std::move(h);
        r.upload_limit = limit;
        station_http_.add(std::move(r));
    }
    void websocket(std::string path, WsHandler h) { ws_[std::move(path)] = std::move(h); }
    // A request type/subType on the "/ws" socket.
    void api(const std::string& type, const std::string& sub_type, ApiHandler h) {
        api_[type + ":" + sub_type] = std::move(h);
    }
    // Control port (tests drive the simulator through it).
    void control(http::verb method, std::string path, HttpHandler h) {
        control_http_.add(method, std::move(path), std::move(h));
    }
    void control_prefix(http::verb method, std::string prefix, HttpHandler h) {
        control_http_.add(method, std::move(prefix), std::move(h), true);
    }

    const HttpRoutes& station_http() const { return station_http_; }
    const HttpRoutes& control_http() const { return control_http_; }
    const WsHandler* find_websocket(std::string_view path) const;
    const ApiHandler* find_api(const std::string& key) const;
    std::vector<std::string> api_keys() const;

  private:
    HttpRoutes station_http_, control_http_;
    std::map<std::string, WsHandler, std::less<>> ws_;
    std::map<std::string, ApiHandler, std::less<>> api_;
};

// Response helpers shared by the endpoints.
HttpResponse json_response(const HttpRequest& req, http::status status, const json& body);
HttpResponse text_response(const HttpRequest& req, http::status status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
// Deepest nesting of arrays and objects a peer may send. The JSON library copies and
// frees values recursively, so a frame nested 100,000 deep would overflow the stack.
inline constexpr size_t kMaxJsonDepth = 256;
// Whether the text nests arrays and objects deeper than `limit` (text inside strings
// does not count). A linear scan, done before anything is parsed.
bool json_too_deep(std::string_view text, size_t limit = kMaxJsonDepth);
// json::parse behind the depth check; throws std::invalid_argument for bad or too deep JSON.
json parse_json(std::string_view text);
// Parses a JSON request body; an empty body gives an empty object. Throws on bad JSON.
json parse_body(const HttpRequest& req);
// Query parameters of a target ("/path?a=1&b=2"), percent-decoded.
std::map<std::string, std::string> query_params(std::string_view target);
std::string percent_decode(std::string_view text);

} // namespace yvo::sim
