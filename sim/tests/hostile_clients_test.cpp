// The simulator against clients that misbehave: frames nested without end, a client
// that never reads its replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live_server.hpp"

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
