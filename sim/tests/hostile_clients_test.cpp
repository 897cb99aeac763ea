// The simulator against clients that misbehave: frames nested without end, a client
// that never reads its replies, a restore that takes its time while others ask.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

// Beast before zlib.h: zlib's macros clash with Beast's own deflate code.
#include "live_server.hpp"
#include "backup_files.hpp"
#include "endpoints/restore.hpp"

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
    if (a.status == 200 && holds(json::parse(a.body))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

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
  HttpAnswer ok = http_call(server.control_port(), http::verb::post, "/faults", R"({"kind":"qso:getList","code":1})");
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
  for (int i = 0; i < requests; ++i) reader.send(envelope("qso", "getList", R"({"page":0,"pageSize":500})"));
  EXPECT_TRUE(eventually(server.control_port(), "/log", [](const json& log) {
    for (const json& c : log["connections"])
      if (c["path"] == "/ws" && !c["closedAtMs"].is_null()) return true;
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
    return http_call(server.station_port(), http::verb::post, "/api/qso/restore", body, "multipart/form-data; boundary=B",
                     std::chrono::seconds(120));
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
  EXPECT_TRUE(eventually(server.control_port(), "/state", [&](const json& s) { return s["contactCount"] == rows; }));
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
  const std::string endless = "CREATE VIEW qso_logs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) " +
                              columns_as("n");
  struct Case {
    std::string label, db, reason;
  } cases[] = {
      {"an endless view", database(endless), "qso_logs is a view, not a table"},
      {"rows past the cap", table_of(6), "qso_logs holds 6 rows, more than the 5 a station keeps"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = http_call(server.station_port(), http::verb::post, "/api/qso/restore",
                             multipart("B", "file", zip_of({{kBackupEntryName, c.db}})), "multipart/form-data; boundary=B");
    EXPECT_EQ(a.status, 422) << c.label;
    EXPECT_EQ(json::parse(a.body)["error"], c.reason) << c.label;
    HttpAnswer state = http_call(server.control_port(), http::verb::get, "/state");
    EXPECT_EQ(json::parse(state.body)["contactCount"], 7) << c.label;
  }
}
