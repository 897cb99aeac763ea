// The simulator against clients that misbehave: frames nested without end, a client
// that never reads its replies, a restore that takes its time while others ask, headers
// trickled in past the open-file limit, bodies and frames larger than anything asked for,
// unfinished messages filling the bound for all sockets; and against what a large log
// brings: bodies up to their bounds, a restore of a large database in bounded memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>

// Beast before zlib.h: zlib's macros clash with Beast's own deflate code.
#include "live_server.hpp"
#include "backup_files.hpp"
#include "endpoints/restore.hpp"
#include "seed.hpp"

using namespace yvo::sim;
using namespace yvo::sim::testing;
using nlohmann::json;

namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

std::string envelope(const std::string& type, const std::string& sub_type, const std::string& data = "{}") {
    return R"({"type":")" + type + R"(","subType":")" + sub_type + R"(","data":)" + data + "}";
}

void add_station_api(Router& router, Station& station) {
    register_ws_api(router, station);
    register_user_api(router, station);
    register_qso_api(router, station);
    register_control(router, station);
}

// Polls the control port until the predicate holds on GET target's JSON, at most ~20 s.
bool eventually(uint16_t control, const std::string& target, const std::function<bool(const json&)>& holds) {
    for (int i = 0; i < 200; ++i) {
        HttpAnswer a = http_call(control, http::verb::get, target);
        if (a.status == 200 && holds(json::parse(a.body)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    EXPECT_FALSE(json_too_deep(nested(256)));
    EXPECT_TRUE(json_too_deep(nested(257)));
    EXPECT_TRUE(json_too_deep(nested(300, '{', '}')));
    EXPECT_FALSE(json_too_deep(R"({"a":")" + std::string(1000, '[') + R"("})"));
    EXPECT_FALSE(json_too_deep(R"({"a":"\"[[[[","b":[1,[2]]})", 3));
    EXPECT_TRUE(json_too_deep(R"({"a":"\\","b":[[[1]]]})", 3));
    EXPECT_THROW(parse_json(nested(100000)), std::invalid_argument);
    EXPECT_EQ(parse_json(nested(3)), json::parse("[[[]]]"));
}

TEST(HostileFrames, AFrameNestedWithoutEndGetsTheBadFrameReplyAndTheSocketGoesOn) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    WsClient ws(server.station_port());
    ws.send(envelope("qso", "getList", nested(100000)));
    json refused = json::parse(ws.read());
    EXPECT_EQ(refused["type"], "error");
    EXPECT_EQ(refused["subType"], "errorResponse");
    EXPECT_EQ(refused["code"], 2);
    EXPECT_EQ(refused["data"]["message"], "nested deeper than 256 levels");
    // 255 levels inside the envelope's own object: allowed.
    ws.send(envelope("user", "getInfo", nested(255)));
    json parsed = json::parse(ws.read());
    EXPECT_EQ(parsed["subType"], "getInfoResponse");
    EXPECT_EQ(parsed["data"]["message"], "data must be an object");
    ws.send(envelope("user", "getInfo"));
    json info = json::parse(ws.read());
    EXPECT_EQ(info["subType"], "getInfoResponse");
    EXPECT_EQ(info["code"], 0);
}

TEST(HostileFrames, AControlBodyNestedWithoutEndIsRefused) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    std::string deep = R"({"kind":"qso:getList","reply":)" + nested(100000) + "}";
    HttpAnswer a = http_call(server.control_port(), http::verb::post, "/faults", deep);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("nested deeper than 256 levels"), std::string::npos) << a.body;
    EXPECT_EQ(http_call(server.control_port(), http::verb::get, "/health").status, 200);
    HttpAnswer ok =
        http_call(server.control_port(), http::verb::post, "/faults", R"({"kind":"qso:getList","code":1})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["faults"].size(), 1u);
}

TEST(SlowReader, AClientThatNeverReadsIsDroppedOnceItsQueueIsFull) {
    Options o;
    o.contacts = 2000;
    LiveServer server(o, add_station_api);
    WsClient reader(server.station_port());
    // Each answer is a page of 500 contacts (~100 kB): 400 of them are far more than the
    // send queue and the kernel's buffers together hold.
    const int requests = 400;
    for (int i = 0; i < requests; ++i)
        reader.send(envelope("qso", "getList", R"({"page":0,"pageSize":500})"));
    EXPECT_TRUE(eventually(server.control_port(), "/log", [](const json& log) {
        for (const json& c : log["connections"])
            if (c["path"] == "/ws" && !c["closedAtMs"].is_null())
                return true;
        return false;
    }));
    size_t got = reader.drain(std::chrono::seconds(5));
    EXPECT_TRUE(reader.ended());
    EXPECT_LT(got, size_t{requests} * 50000);
    // Everyone else is still served.
    WsClient other(server.station_port());
    other.send(envelope("user", "getInfo"));
    EXPECT_EQ(json::parse(other.read())["code"], 0);
}

TEST(RestoreEndpoint, OtherPortsAnswerWhileALargeRestoreRuns) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Options o;
    o.contacts = 50;
    LiveServer server(o, [&](Router& router, Station& station) {
        add_station_api(router, station);
        RestoreOptions options;
        options.before_build = [&entered, released] {
            entered.set_value();
            released.wait_for(std::chrono::seconds(60));
        };
        register_restore(router, station, options);
    });
    const int rows = 100000;
    std::string body = multipart("B", "file", zip_of({{kBackupEntryName, table_of(rows)}}));
    std::future<HttpAnswer> upload = std::async(std::launch::async, [&] {
        return http_call(server.station_port(), http::verb::post, "/api/qso/restore", body,
                         "multipart/form-data; boundary=B", std::chrono::seconds(120));
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(90)), std::future_status::ready);

    // The restore is under way on its worker: both ports answer, from the old log.
    EXPECT_EQ(http_call(server.control_port(), http::verb::get, "/health").status, 200);
    HttpAnswer state = http_call(server.control_port(), http::verb::get, "/state");
    EXPECT_EQ(json::parse(state.body)["contactCount"], 50);
    WsClient ws(server.station_port());
    ws.send(envelope("qso", "getList", R"({"page":0,"pageSize":5})"));
    json page = json::parse(ws.read());
    EXPECT_EQ(page["code"], 0);
    EXPECT_EQ(page["data"]["list"].size(), 5u);
    EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    release.set_value();
    HttpAnswer done = upload.get();
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body)["restored"], rows);
    EXPECT_TRUE(eventually(server.control_port(), "/state",
                           [&](const json& s) { return s["contactCount"] == rows; }));
}

TEST(RestoreEndpoint, OverlappingRestoresAreRefusedAndAnAbandonedOneChangesNothing) {
    // The first two restores that get as far as building are held there.
    std::promise<void> entered, release, entered_later, release_later;
    std::shared_future<void> released = release.get_future().share();
    std::shared_future<void> released_later = release_later.get_future().share();
    auto builds = std::make_shared<std::atomic<int>>(0);
    Options o;
    o.contacts = 50;
    LiveServer server(o, [&](Router& router, Station& station) {
        add_station_api(router, station);
        RestoreOptions options;
        options.before_build = [&, released, released_later, builds] {
            int n = ++*builds;
            if (n > 2)
                return;
            (n == 1 ? entered : entered_later).set_value();
            (n == 1 ? released : released_later).wait_for(std::chrono::seconds(60));
        };
        register_restore(router, station, options);
    });
    const auto upload_of = [](int rows) {
        return multipart("B", "file", zip_of({{kBackupEntryName, table_of(rows)}}));
    };
    const std::string type = "multipart/form-data; boundary=B";

    // A client that sends its restore and hangs up before the answer.
    {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(20));
        stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.station_port()));
        http::request<http::string_body> req{http::verb::post, "/api/qso/restore", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, type);
        req.body() = upload_of(3);
        req.prepare_payload();
        http::write(stream, req);
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // While it runs, another restore is refused and the log is untouched.
        HttpAnswer second =
            http_call(server.station_port(), http::verb::post, "/api/qso/restore", upload_of(4), type);
        EXPECT_EQ(second.status, 409);
        EXPECT_EQ(json::parse(second.body)["error"], kRestoreBusy);
        stream.socket().close();
    }
    release.set_value();

    // Only once the abandoned restore is over is the next one taken. While that one is
    // held, the log is still the old one: the abandoned rows never went in.
    std::future<HttpAnswer> next = std::async(std::launch::async, [&] {
        HttpAnswer a;
        for (int i = 0; i < 200; ++i) {
            a = http_call(server.station_port(), http::verb::post, "/api/qso/restore", upload_of(5), type);
            if (a.status != 409)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return a;
    });
    ASSERT_EQ(entered_later.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    HttpAnswer state = http_call(server.control_port(), http::verb::get, "/state");
    EXPECT_EQ(json::parse(state.body)["contactCount"], 50);
    release_later.set_value();
    HttpAnswer later = next.get();
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(json::parse(later.body)["restored"], 5);
    EXPECT_TRUE(
        eventually(server.control_port(), "/state", [](const json& s) { return s["contactCount"] == 5; }));
}

TEST(RestoreEndpoint, RefusalsAnswer422WithTheReasonAndKeepTheOldLog) {
    Options o;
    o.contacts = 7;
    LiveServer server(o, [](Router& router, Station& station) {
        add_station_api(router, station);
        RestoreOptions options;
        options.limits.max_rows = 5;
        register_restore(router, station, options);
    });
    const std::string endless =
        "CREATE VIEW qso_logs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) " +
        columns_as("n");
    struct Case {
        std::string label, db, reason;
    } cases[] = {
        {"an endless view", database(endless), "qso_logs is a view, not a table"},
        {"rows past the cap", table_of(6), "qso_logs holds 6 rows, more than the 5 a station keeps"},
        {"an id twice",
         database(
             "CREATE TABLE qso_logs (logId, timestamp, freqHz, txFreqHz, rxFreqHz, fromCallsign, fromGrid,"
             " toCallsign, toGrid, toComment, mode, relayName, relayAdmin);"
             "INSERT INTO qso_logs (logId, timestamp, toCallsign) VALUES (1, 1, 'A'), (1, 2, 'B')"),
         "qso_logs holds logId 1 more than once"},
    };
    for (const Case& c : cases) {
        HttpAnswer a = http_call(server.station_port(), http::verb::post, "/api/qso/restore",
                                 multipart("B", "file", zip_of({{kBackupEntryName, c.db}})),
                                 "multipart/form-data; boundary=B");
        EXPECT_EQ(a.status, 422) << c.label;
        EXPECT_EQ(json::parse(a.body)["error"], c.reason) << c.label;
        HttpAnswer state = http_call(server.control_port(), http::verb::get, "/state");
        EXPECT_EQ(json::parse(state.body)["contactCount"], 7) << c.label;
    }
}

namespace {

// The simulator binary in a child process whose open-file limit is lowered, so the test
// reaches the limit with a few hundred sockets.
class ChildSimulator {
  public:
    // `temp_dir`, when given, is the child's temporary folder.
    explicit ChildSimulator(rlim_t open_files, const std::string& temp_dir = "") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            rlimit limit{open_files, open_files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (!temp_dir.empty())
                ::setenv("TMPDIR", temp_dir.c_str(), 1);
            ::execl(YVO_STATION_SIM_BINARY, YVO_STATION_SIM_BINARY, "--contacts", "10", "--quiet",
                    "--exit-on-stdin-close", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string text;
        char buf[256];
        for (int i = 0; i < 200 && text.find("ready") == std::string::npos; ++i) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        auto port_after = [&](const std::string& label) {
            auto at = text.find(label + " 127.0.0.1:");
            return at == std::string::npos ? 0 : std::stoi(text.substr(at + label.size() + 11));
        };
        station_ = static_cast<uint16_t>(port_after("station"));
        control_ = static_cast<uint16_t>(port_after("control"));
    }
    ~ChildSimulator() {
        ::close(stdin_); // it ends with its standard input
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    uint16_t station_port() const { return station_; }
    uint16_t control_port() const { return control_; }
    // Resident memory now and at most since the start or the last reset_memory_peak, in KiB.
    long memory_kib() const { return status_kib("VmRSS:"); }
    long memory_peak_kib() const { return status_kib("VmHWM:"); }
    void reset_memory_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
    // CPU time the simulator has used so far.
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        // utime and stime are the 14th and 15th fields; the 3rd is the first after the name.
        return (std::stod(fields.at(11)) + std::stod(fields.at(12))) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    long status_kib(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0)
                return std::stol(line.substr(field.size()));
        return -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    uint16_t station_ = 0, control_ = 0;
};

int raw_connection(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer ends the connection within the time (bytes it sends first are skipped).
bool ended_within(int fd, std::chrono::milliseconds time, std::string* received = nullptr) {
    auto until = std::chrono::steady_clock::now() + time;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n > 0 && received)
            received->append(buf, static_cast<size_t>(n));
    }
    return false;
}

} // namespace

TEST(SlowClients, PastTheOpenFileLimitBothPortsAnswerAndNothingSpins) {
    ChildSimulator sim(96);
    ASSERT_NE(sim.control_port(), 0);
    // Far more half-sent headers than the simulator has descriptors for, each sent a byte at a time.
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        int fd = raw_connection(sim.station_port());
        ASSERT_GE(fd, 0);
        ::send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const double cpu_before = sim.cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 4; ++round) {
        for (int fd : slow)
            ::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        HttpAnswer health = http_call(sim.control_port(), http::verb::get, "/health", "", "application/json",
                                      std::chrono::seconds(10));
        EXPECT_EQ(health.status, 200) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    WsClient ws(sim.station_port());
    ws.send(envelope("user", "getInfo"));
    EXPECT_EQ(json::parse(ws.read(std::chrono::seconds(10)))["code"], 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A loop retrying a failed accept at once would take a whole core.
    EXPECT_LT(sim.cpu_seconds() - cpu_before, 0.5 * elapsed);

    // No header ever completes: every slow connection is ended once its header time is up.
    size_t ended = 0;
    for (int fd : slow)
        ended += ended_within(fd, kHeaderDeadline + std::chrono::seconds(10)) ? 1 : 0;
    EXPECT_EQ(ended, slow.size());
    for (int fd : slow)
        ::close(fd);
}

TEST(ClientInput, BodiesWherePathsTakeNoneAreRefusedBeforeTheyAreHeld) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, [](Router& router, Station& station) {
        add_station_api(router, station);
        register_grid(router, station);
        register_restore(router, station);
    });
    // Each announces 200 MB and sends 200 kB of it.
    for (const std::string line : {"POST /nowhere", "PUT /api/grid2addr/OM89", "GET /api/grid2addr/OM89"}) {
        int fd = raw_connection(server.station_port());
        ASSERT_GE(fd, 0);
        std::string head = line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(200000, 'x');
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::string answer;
        EXPECT_TRUE(ended_within(fd, std::chrono::seconds(10), &answer)) << line;
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << line;
        ::close(fd);
    }
    // A small body on such a path is still answered as before.
    EXPECT_EQ(http_call(server.station_port(), http::verb::post, "/nowhere", "{}").status, 404);
    EXPECT_EQ(http_call(server.station_port(), http::verb::put, "/api/grid2addr/OM89", "{}").status, 405);
}

TEST(SlowClients, ABodyTrickledInIsCutSoonWhileASteadyOneIsAnswered) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    const std::string head = "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
    int slow = raw_connection(server.station_port());
    ASSERT_GE(slow, 0);
    ::send(slow, head.data(), head.size(), MSG_NOSIGNAL);
    // A byte every half second: it keeps coming, but far too slowly for its length.
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    for (int i = 0; i < 60 && !ended; ++i) {
        ::send(slow, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ended = ended_within(slow, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBodyStallDeadline + std::chrono::seconds(10));
    ::close(slow);

    // A body sent in pieces that keep coming at a fair rate is read and answered.
    int steady = raw_connection(server.station_port());
    ASSERT_GE(steady, 0);
    const std::string steady_head =
        "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\n";
    ::send(steady, steady_head.data(), steady_head.size(), MSG_NOSIGNAL);
    const std::string piece(10000, 'x');
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::send(steady, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    std::string answer;
    ended_within(steady, std::chrono::seconds(2), &answer);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404") << answer;
    ::close(steady);
}

TEST(ClientInput, BodiesBeingReadShareOneBoundWithFrames) {
    Options o;
    o.contacts = 0;
    const size_t body = 60000;
    LiveServer server(o, [&](Router& router, Station& station) {
        add_station_api(router, station);
        station.limit_input(4 * body);
    });
    // Four bodies begun and not finished fill the bound.
    const std::string head =
        "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\nxx";
    std::vector<int> holders;
    for (int i = 0; i < 4; ++i) {
        int fd = raw_connection(server.station_port());
        ASSERT_GE(fd, 0);
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        holders.push_back(fd);
    }
    // Then any further body is refused before it is read, and a frame ends its socket.
    HttpAnswer refused;
    for (int i = 0; i < 20 && refused.status != 503; ++i) {
        refused = http_call(server.station_port(), http::verb::post, "/nowhere", "{}");
        if (refused.status != 503)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(refused.status, 503);
    WsClient ws(server.station_port());
    ws.send(envelope("user", "getInfo"));
    EXPECT_EQ(ws.read(std::chrono::seconds(5)), "");
    // Once the holders go, bodies are taken again.
    for (int fd : holders)
        ::close(fd);
    HttpAnswer taken;
    for (int i = 0; i < 40 && taken.status != 404; ++i) {
        taken = http_call(server.station_port(), http::verb::post, "/nowhere", "{}");
        if (taken.status != 404)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(taken.status, 404);
    WsClient again(server.station_port());
    again.send(envelope("user", "getInfo"));
    EXPECT_EQ(json::parse(again.read())["code"], 0);
}

TEST(ClientInput, TheConnectionLogKeepsTheNewestAndEmptiesWhenCleared) {
    asio::io_context io;
    Options o;
    o.contacts = 0;
    o.quiet = true;
    Station station(io, o);
    const uint64_t total = kMaxConnectionLogEntries + 500;
    for (uint64_t id = 1; id <= total; ++id)
        station.log_connection(id, "/ws", "ws", 1000);
    station.log_closed(3); // long forgotten
    station.log_closed(total);
    json connections = station.log_json()["connections"];
    ASSERT_EQ(connections.size(), kMaxConnectionLogEntries);
    EXPECT_EQ(connections.front()["id"], total - kMaxConnectionLogEntries + 1);
    EXPECT_TRUE(connections.front()["closedAtMs"].is_null());
    EXPECT_EQ(connections.back()["id"], total);
    EXPECT_FALSE(connections.back()["closedAtMs"].is_null());
    station.clear_log();
    EXPECT_EQ(station.log_json()["connections"].size(), 0u);
    station.log_connection(total + 1, "/events", "ws", 1001);
    station.log_closed(total + 1);
    connections = station.log_json()["connections"];
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["id"], total + 1);
    EXPECT_FALSE(connections[0]["closedAtMs"].is_null());
}

TEST(ClientInput, AnUnfinishedLargeFrameIsDroppedAndOthersAreServed) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    const auto patience = std::chrono::seconds(20);
    beast::get_lowest_layer(ws).expires_after(patience);
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.station_port()));
    ws.handshake("127.0.0.1", "/ws");
    // Pieces of one message that never ends, far past what one message may hold.
    const auto started = std::chrono::steady_clock::now();
    std::string piece(256 * 1024, 'x');
    beast::error_code ec;
    for (int i = 0; i < 16 && !ec; ++i)
        ws.write_some(false, asio::buffer(piece), ec);
    // Meanwhile another client is served.
    WsClient other(server.station_port());
    other.send(envelope("user", "getInfo"));
    EXPECT_EQ(json::parse(other.read())["code"], 0);
    beast::flat_buffer buffer;
    if (!ec)
        ws.read(buffer, ec);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ec) << "the socket was not ended";
    // The server itself ends it, long before this client's own time-out would.
    EXPECT_NE(ec, beast::error::timeout);
    EXPECT_LT(took, patience / 2);
}

TEST(ClientInput, TheRequestLogKeepsASummaryOfLargeRequestsAndEmptiesWhenCleared) {
    Options o;
    o.contacts = 3;
    LiveServer server(o, add_station_api);
    WsClient ws(server.station_port());
    ws.send(envelope("qso", "getList",
                     R"({"page":0,"pageSize":2,"note":")" + std::string(500000, 'n') + R"("})"));
    EXPECT_EQ(json::parse(ws.read())["code"], 0);
    json log = json::parse(http_call(server.control_port(), http::verb::get, "/log").body);
    json entry;
    for (const json& r : log["requests"])
        if (r["kind"] == "qso:getList")
            entry = r;
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["data"]["page"], 0);
    EXPECT_EQ(entry["data"]["pageSize"], 2);
    EXPECT_FALSE(entry["data"].contains("note"));
    EXPECT_GT(entry["data"]["truncatedBytes"].get<size_t>(), 500000u);
    EXPECT_EQ(http_call(server.control_port(), http::verb::delete_, "/log").status, 200);
    log = json::parse(http_call(server.control_port(), http::verb::get, "/log").body);
    EXPECT_EQ(log["requests"].size(), 0u);
}

namespace {

// Contacts as the simulator seeds them: the program's backup of such a log is what users restore.
std::vector<Contact> seeded_contacts(int count) {
    std::mt19937_64 rng(7);
    return generate_contacts(rng, {"BG5ZZZ", "BG5ZZZ-7"}, callsign_pool(7, 20000), count, 1741339800, 3,
                             generate_relays(7, 45));
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(LargeBodies, ABackupOf100000ContactsIsRestored) {
    Options o;
    o.contacts = 50;
    LiveServer server(o, [](Router& router, Station& station) {
        add_station_api(router, station);
        register_restore(router, station);
    });
    const int rows = 100000;
    const std::string zip = zip_of({{kBackupEntryName, program_backup_db(seeded_contacts(rows))}});
    // A log of this size makes a body well past 1 MiB.
    ASSERT_GT(zip.size(), 2u * 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer done =
        http_call(server.station_port(), http::verb::post, "/api/qso/restore", multipart("B", "file", zip),
                  "multipart/form-data; boundary=B", std::chrono::seconds(120));
    std::printf("restore of %d contacts: ZIP of %zu bytes answered %d in %.0f ms\n", rows, zip.size(),
                done.status, ms_since(started));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body), json({{"success", true}, {"restored", rows}}));
    EXPECT_TRUE(eventually(server.control_port(), "/state",
                           [&](const json& s) { return s["contactCount"] == rows; }));
}

TEST(LargeBodies, AControlBodyOf8MiBIsTaken) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    json contacts = json::array();
    size_t size = 0;
    for (const Contact& c : seeded_contacts(60000)) {
        contacts.push_back(contact_to_json(c));
        if ((size += contacts.back().dump().size() + 1) > 8u << 20)
            break;
    }
    const std::string body = json({{"contacts", contacts}}).dump();
    ASSERT_GT(body.size(), 8u << 20);
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer a = http_call(server.control_port(), http::verb::post, "/contacts", body);
    std::printf("control body of %zu bytes (%zu contacts) answered %d in %.0f ms\n", body.size(),
                contacts.size(), a.status, ms_since(started));
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
    EXPECT_EQ(json::parse(a.body)["added"], contacts.size());
    EXPECT_EQ(json::parse(a.body)["total"], contacts.size());
}

TEST(LargeBodies, ABodyPast512MiBIsRefusedOnItsAnnouncedLengthOrOnceItsChunksPassIt) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, [](Router& router, Station& station) {
        add_station_api(router, station);
        register_restore(router, station);
    });
    const uint64_t bound = 512ull << 20;
    const auto hex = [](uint64_t n) {
        std::ostringstream out;
        out << std::hex << n;
        return out.str();
    };
    const std::string first(64 * 1024, 'x');
    // After 64 KiB, the chunk that would take the body one byte past the bound.
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n" + hex(first.size()) + "\r\n" + first +
                                "\r\n" + hex(bound - first.size() + 1) + "\r\nxx";
    struct Case {
        std::string label;
        uint16_t port;
        std::string head;
    } cases[] = {
        {"control, announced", server.control_port(),
         "POST /contacts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(bound + 1) + "\r\n\r\n{\"contacts\":["},
        {"control, chunked", server.control_port(),
         "POST /contacts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + chunked},
        {"restore, announced", server.station_port(),
         "POST /api/qso/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=B\r\nContent-Length: " +
             std::to_string(bound + 1) + "\r\n\r\n--B\r\n"},
        {"restore, chunked", server.station_port(),
         "POST /api/qso/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
         "boundary=B\r\n" +
             chunked},
    };
    for (const Case& c : cases) {
        int fd = raw_connection(c.port);
        ASSERT_GE(fd, 0);
        ::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
        std::string answer;
        EXPECT_TRUE(ended_within(fd, std::chrono::seconds(10), &answer)) << c.label;
        ::close(fd);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << c.label << ": " << answer;
        const auto body_at = answer.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << c.label;
        EXPECT_EQ(json::parse(answer.substr(body_at + 4)), json({{"error", "request body too large"}}))
            << c.label;
    }
    // Both ports go on taking bodies within their bounds.
    EXPECT_EQ(http_call(server.control_port(), http::verb::post, "/contacts", R"({"count":3})").status, 200);
    HttpAnswer restored = http_call(server.station_port(), http::verb::post, "/api/qso/restore",
                                    multipart("B", "file", zip_of({{kBackupEntryName, backup_db()}})),
                                    "multipart/form-data; boundary=B");
    EXPECT_EQ(restored.status, 200) << restored.body;
}

namespace {

// A client frame written by hand (masked with a zero key, so the payload goes as it is).
std::string client_frame(uint8_t first_byte, const std::string& payload) {
    std::string f(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xff));
    }
    return f + std::string(4, '\0') + payload;
}

// A "/ws" socket that sends the first frame of a message and never finishes it. A ping after
// the frame tells when the simulator has read all of it: it answers the ping (true) or has
// ended the connection (false). Like a browser, it sends frames only once the upgrade is answered.
bool hold_unfinished_message(int fd, uint16_t port, size_t bytes) {
    const std::string handshake =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    const std::string frames = client_frame(0x01, std::string(bytes, 'x')) + client_frame(0x89, "");
    size_t sent = 0;
    std::string in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const bool upgraded = in.find("\r\n\r\n") != std::string::npos;
        pollfd p{fd, static_cast<short>(POLLIN | (upgraded && sent < frames.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if ((p.revents & POLLOUT) && upgraded && sent < frames.size()) {
            ssize_t n = ::send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                in.append(buf, static_cast<size_t>(n));
            // The pong (opcode 10, empty) after the handshake's answer.
            const auto body = in.find("\r\n\r\n");
            if (body != std::string::npos && in.find("\x8a\x00", body, 2) != std::string::npos)
                return true;
        }
    }
    return false;
}

} // namespace

TEST(ClientInput, SocketsHoldingUnfinishedMessagesMakeRoomForSmallOnes) {
    Options o;
    o.contacts = 0;
    LiveServer server(o, add_station_api);
    // Each holder sends the first frame of a message just under the 1 MiB a message may
    // hold and never finishes it: 70 of them hold more than the 64 MiB all sockets may.
    const int holders = 70;
    std::vector<int> held;
    int held_in_full = 0;
    for (int i = 0; i < holders; ++i) {
        held.push_back(raw_connection(server.station_port()));
        ASSERT_GE(held.back(), 0);
        held_in_full += hold_unfinished_message(held.back(), server.station_port(), kMaxWsMessageBytes - 1);
    }
    // Then clients that send one small request each, a page of the log as the program asks for it
    // (more than the few bytes the holders leave free).
    const std::string request = envelope("qso", "getList", R"({"page":0,"pageSize":20})");
    ASSERT_GT(request.size(), kMaxHeldInputBytes % (kMaxWsMessageBytes - 1));
    int answered = 0;
    std::vector<double> waits;
    for (int i = 0; i < 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        WsClient client(server.station_port());
        client.send(request);
        const std::string reply = client.read(std::chrono::seconds(10));
        waits.push_back(ms_since(started));
        if (!reply.empty() && json::parse(reply)["code"] == 0)
            ++answered;
    }
    // Holders the simulator ended since.
    int dropped = 0;
    for (int fd : held) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        dropped += n == 0 || (errno != EAGAIN && errno != EINTR) ? 1 : 0;
        ::close(fd);
    }
    std::printf("holders read in full: %d of %d; small clients answered: %d of 20 (slowest %.1f ms); "
                "holders dropped in the end: %d\n",
                held_in_full, holders, answered, *std::max_element(waits.begin(), waits.end()), dropped);
    EXPECT_EQ(answered, 20);
    // Room is made by the holders alone: the ones past the bound, and one more for the small
    // requests.
    const int fit = static_cast<int>(kMaxHeldInputBytes / (kMaxWsMessageBytes - 1));
    EXPECT_EQ(dropped, holders - fit + 1);
}

namespace {

// A backup whose database is mostly a table of zero bytes besides a few contacts, as large as
// a database gets while its ZIP stays small. Written to a file and deflated a piece at a time.
std::string padded_backup_zip(const std::filesystem::path& dir, int contacts, int padding_mib,
                              uint64_t* database_bytes) {
    const auto db_path = dir / "padded.db";
    const auto zip_path = dir / "padded.zip";
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE padding (bytes BLOB)", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(padding_mib) + ") INSERT INTO padding SELECT zeroblob(1048576) FROM n")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The contacts as the program writes them, attached to the same file.
    const std::string small = program_backup_db(seeded_contacts(contacts));
    const auto small_path = dir / "contacts.db";
    std::ofstream(small_path, std::ios::binary) << small;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, ("ATTACH '" + small_path.string() + "' AS c").c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(sqlite3_exec(db,
                           (std::string(kSchema) + "; INSERT INTO qso_logs SELECT * FROM c.qso_logs").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    *database_bytes = std::filesystem::file_size(db_path);

    zipFile zf = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info{};
    EXPECT_EQ(
        zipOpenNewFileInZip64(zf, kBackupEntryName, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0),
        ZIP_OK);
    std::ifstream in(db_path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        zipWriteInFileInZip(zf, piece.data(), static_cast<unsigned>(in.gcount()));
    zipCloseFileInZip(zf);
    zipClose(zf, nullptr);
    std::ifstream zipped(zip_path, std::ios::binary);
    std::string out{std::istreambuf_iterator<char>(zipped), {}};
    std::filesystem::remove(db_path);
    std::filesystem::remove(zip_path);
    std::filesystem::remove(small_path);
    return out;
}

} // namespace

TEST(RestoreMemory, ALargeDatabaseIsRestoredInBoundedMemory) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("restore_memory_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const int contacts = 2000, padding_mib = 400;
    uint64_t database_bytes = 0;
    const std::string zip = padded_backup_zip(dir, contacts, padding_mib, &database_bytes);
    ASSERT_GT(database_bytes, uint64_t{padding_mib} << 20);

    // The simulator's temporary files go to a folder of the test's own.
    ChildSimulator sim(1024, dir.string());
    ASSERT_NE(sim.station_port(), 0);
    const long before = sim.memory_kib();
    sim.reset_memory_peak();
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer done =
        http_call(sim.station_port(), http::verb::post, "/api/qso/restore", multipart("B", "file", zip),
                  "multipart/form-data; boundary=B", std::chrono::seconds(120));
    const double took = ms_since(started);
    const long peak = sim.memory_peak_kib();
    std::printf("restore of a %.0f MB database (%zu-byte upload, %d contacts): answered %d in %.0f ms; "
                "simulator at %.1f MB before, peak %.1f MB (+%.1f MB), %.1f MB after\n",
                static_cast<double>(database_bytes) / 1e6, zip.size(), contacts, done.status, took,
                before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, sim.memory_kib() / 1024.0);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(json::parse(done.body)["restored"], contacts);
    EXPECT_TRUE(eventually(sim.control_port(), "/state",
                           [&](const json& s) { return s["contactCount"] == contacts; }));
    // The database goes through a file, a piece at a time: a few MiB beyond SQLite's caches,
    // nothing in step with its size.
    EXPECT_LT(peak - before, 16 * 1024);
    // The upload and the database's file are gone with the restore.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

namespace {

// Connections that trickle a request header a byte at a time and never finish it; each one
// the simulator cuts connects again at once. Runs on its own thread until stopped.
class SlowLoris {
  public:
    SlowLoris(uint16_t port, size_t count) : port_(port), fds_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowLoris() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    size_t reconnects() const { return reconnects_; }

  private:
    int connect_one() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); // completes in the background
        return fd;
    }

    void run() {
        static const std::string header = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<size_t> sent(fds_.size(), 0);
        for (int& fd : fds_)
            fd = connect_one();
        // At most a minute, whatever the test does.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto next_byte = std::chrono::steady_clock::now();
        std::vector<pollfd> polls(fds_.size());
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < fds_.size(); ++i)
                polls[i] = {fds_[i], POLLIN, 0};
            ::poll(polls.data(), polls.size(), 50);
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[512];
                ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                ::close(fds_[i]); // cut: back at once
                fds_[i] = connect_one();
                sent[i] = 0;
                ++reconnects_;
            }
            if (std::chrono::steady_clock::now() >= next_byte) {
                for (size_t i = 0; i < fds_.size(); ++i) {
                    const char byte = sent[i] < header.size() ? header[sent[i]] : 'x';
                    if (::send(fds_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                        ++sent[i];
                }
                next_byte += std::chrono::milliseconds(500);
            }
        }
    }

    uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> reconnects_{0};
    std::thread thread_;
};

} // namespace

TEST(SlowClients, PastTheOpenFileLimitANewClientIsAnsweredAtOnce) {
    // The test itself holds some 1,400 sockets.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048)
        GTEST_SKIP() << "needs 2048 open files, the hard limit is " << own.rlim_max;
    own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 2048);
    ::setrlimit(RLIMIT_NOFILE, &own);

    ChildSimulator sim(1024);
    ASSERT_NE(sim.station_port(), 0);
    const std::string request = envelope("user", "getInfo");
    // Load: 200 clients that go on asking, 100 requests each.
    const int load_clients = 200, load_requests = 100;
    std::vector<std::unique_ptr<WsClient>> load;
    for (int i = 0; i < load_clients; ++i)
        load.push_back(std::make_unique<WsClient>(sim.station_port()));
    // Two clients that ask for pages and never read the answers.
    std::vector<std::unique_ptr<WsClient>> deaf;
    for (int i = 0; i < 2; ++i) {
        deaf.push_back(std::make_unique<WsClient>(sim.station_port()));
        for (int r = 0; r < 2000; ++r)
            deaf.back()->send(envelope("qso", "getList", R"({"page":0,"pageSize":10})"));
    }
    // Far more slow headers than the simulator has descriptors left for.
    SlowLoris loris(sim.station_port(), 1100);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu_before = sim.cpu_seconds();
    const auto mix_started = std::chrono::steady_clock::now();

    std::atomic<int> right{0};
    std::vector<std::thread> load_threads;
    for (int t = 0; t < 4; ++t)
        load_threads.emplace_back([&, t] {
            for (int r = 0; r < load_requests; ++r) {
                for (int i = t; i < load_clients; i += 4) {
                    load[static_cast<size_t>(i)]->send(request);
                    const std::string reply = load[static_cast<size_t>(i)]->read(std::chrono::seconds(10));
                    if (!reply.empty() && json::parse(reply)["code"] == 0)
                        ++right;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

    // New station clients meanwhile: each connects, upgrades and asks once.
    std::vector<double> waits;
    int answered = 0;
    for (int probe = 0; probe < 20; ++probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto started = std::chrono::steady_clock::now();
        std::string reply;
        try {
            WsClient client(sim.station_port());
            client.send(request);
            reply = client.read(std::chrono::seconds(10));
        } catch (const std::exception&) {
        }
        waits.push_back(ms_since(started));
        if (!reply.empty() && json::parse(reply)["code"] == 0)
            ++answered;
    }
    const int health = http_call(sim.control_port(), http::verb::get, "/health", "", "application/json",
                                 std::chrono::seconds(10))
                           .status;
    for (auto& t : load_threads)
        t.join();
    const double cpu = sim.cpu_seconds() - cpu_before, elapsed = ms_since(mix_started) / 1000;

    std::string figures;
    for (double w : waits)
        figures += " " + std::to_string(static_cast<int>(w));
    std::printf("new clients answered: %d of 20, waits (ms):%s; load replies right: %d of %d; slow headers "
                "cut and back: %zu; simulator CPU %.1f s in %.1f s\n",
                answered, figures.c_str(), right.load(), load_clients * load_requests, loris.reconnects(),
                cpu, elapsed);
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(right, load_clients * load_requests);
    EXPECT_EQ(health, 200);
    // Milliseconds on an idle machine; the bound leaves room for a loaded one. A new client
    // left in the listen queue behind the slow ones waits until their header time cuts them.
    for (double w : waits)
        EXPECT_LT(w, 2500.0);
}
