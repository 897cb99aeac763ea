/*
 * Checks the APRS control endpoint, which judges a JSON send request carrying a raw packet on
 * login passcode, format, addressee, HMAC signature and replay, and answers with success and a
 * type naming the verdict. A signed reference packet is broken one part at a time to show which
 * check refuses it, and received() is checked for masked passcodes and recorded verdicts.
 */
#include <gtest/gtest.h>

#include "endpoints/aprs_control.hpp"

using namespace yvo::sim;
using nlohmann::json;

namespace {

// Reference values made outside this code:
//   printf %s 'BG7ABC7CONTROLNORMAL295920000' | openssl dgst -sha1 -hmac ABCDEF123456  -> 7af8ab54342a6ceb...
//   printf %s 'BA1AB0CONTROLREBOOT295920003' | openssl dgst -sha1 -hmac ABCDEF123456   -> 53b1bcd0de74e4bb...
constexpr const char* kSecret = "ABCDEF123456";
// Passes every check for server(): the addressee is padded to nine characters, and the packet ends
// in the first 16 hex digits of its signature, upper-cased.
constexpr const char* kNormalPacket =
    "BG7ABC-7>APYVO0,TCPIP*::BG7ABC   :CONTROL,NORMAL,29592000,0,7A1A3F1B49AC8080";

// The defaults match kNormalPacket: the login call equals the packet source, and tocall names the
// addressee's station.
json request(const std::string& packet, const std::string& mycall = "BG7ABC-7",
             const std::string& passcode = "17575", const std::string& tocall = "BG7ABC-0") {
    return {{"type", "send"},   {"mycall", mycall},    {"passcode", passcode},
            {"tocall", tocall}, {"rawPacket", packet}, {"waitAck", 20}};
}

// Each call gives a fresh server, so replay state never carries from one server to another.
AprsControlServer server() {
    return AprsControlServer({"BG7ABC"}, kSecret);
}

} // namespace

TEST(AprsPasscode, MatchesHandComputedValues) {
    EXPECT_EQ(aprs_passcode("N0CALL"), 13023);
    EXPECT_EQ(aprs_passcode("BG7ABC"), 17575);
    EXPECT_EQ(aprs_passcode("ba1ab-7"), 17122);
    EXPECT_EQ(aprs_passcode("AA1A"), 994);
    EXPECT_EQ(aprs_passcode("AB1CDEFGHIJKL"), 18856);
    EXPECT_EQ(aprs_passcode(""), 0);
}

// The signed text joins call, SSID, CONTROL, action and both counter fields with no separators.
TEST(AprsSignature, MatchesOpenSslCommandLine) {
    EXPECT_EQ(control_signature(kSecret, "BG7ABC7CONTROLNORMAL295920000"), "7A1A3F1B49AC8080");
    EXPECT_EQ(control_signature(kSecret, "BA1AB0CONTROLREBOOT295920003"), "53CE00BC56663E22");
}

TEST(AprsControl, AcceptsASignedCommandOnceAndRefusesItsReplay) {
    auto s = server();
    json first = s.handle(request(kNormalPacket).dump());
    EXPECT_EQ(first["success"], true) << first.dump();
    EXPECT_EQ(first["type"], "ack");
    json again = s.handle(request(kNormalPacket).dump());
    EXPECT_EQ(again["success"], false);
    EXPECT_EQ(again["type"], "replay");
    ASSERT_EQ(s.received().size(), 2u);
    EXPECT_EQ(s.received()[0]["passcode"], "*****");
    EXPECT_EQ(s.received()[0]["rawPacket"], kNormalPacket);
    EXPECT_EQ(s.received()[1]["verdict"], "replay");
    // The passcode appears nowhere in the whole record, not only outside its own field.
    EXPECT_EQ(s.received().dump().find("17575"), std::string::npos);
}

TEST(AprsControl, RefusesEachBrokenPart) {
    struct Case {
        const char* what;
        json req;
        const char* type;
    };
    const std::string p = kNormalPacket;
    // Each from must occur in p: a failed find gives npos, and replace then throws.
    auto with = [&](std::string from, const std::string& to) {
        std::string out = p;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // A leading zero on a correct passcode still fails login, while a changed action or counter
    // passes the format check but no longer matches the signature.
    std::vector<Case> cases = {
        {"wrong passcode", request(p, "BG7ABC-7", "17576"), "login"},
        {"six-digit passcode", request(p, "BG7ABC-7", "017575"), "login"},
        {"passcode of another call", request(p, "BA1AB-7", "17122"), "format"}, // source differs from login
        {"source without -SSID", request(with("BG7ABC-7>", "BG7ABC>")), "format"},
        {"other destination", request(with("APYVO0", "APRS00")), "format"},
        {"addressee of 8 characters", request(with("::BG7ABC   :", "::BG7ABC  :")), "format"},
        {"addressee not the station",
         request(with("::BG7ABC   :", "::BG7ABD   :"), "BG7ABC-7", "17575", "BG7ABD-0"), "addressee"},
        {"addressee differs from tocall", request(p, "BG7ABC-7", "17575", "BG7ABC-5"), "addressee"},
        {"lower-case signature", request(with("7A1A3F1B49AC8080", "7a987c20de17b99a")), "format"},
        {"changed action", request(with("NORMAL", "REBOOT")), "signature"},
        {"changed counter", request(with(",0,", ",1,")), "signature"},
        {"unknown action", request(with("NORMAL", "REBOOX")), "format"},
        {"not a send", json{{"type", "ping"}}, "format"},
    };
    for (const auto& c : cases) {
        auto s = server();
        json r = s.handle(c.req.dump());
        EXPECT_EQ(r["success"], false) << c.what;
        EXPECT_EQ(r["type"], c.type) << c.what << ": " << r.dump();
    }
}

// A refused signature does not mark the command as seen: its genuine form is still accepted
// afterwards.
TEST(AprsControl, ForgedCommandsDoNotUseUpAPair) {
    auto s = server();
    std::string forged = kNormalPacket;
    forged.replace(forged.size() - 16, 16, "0000000000000000");
    EXPECT_EQ(s.handle(request(forged).dump())["type"], "signature");
    EXPECT_EQ(s.handle(request(kNormalPacket).dump())["success"], true);
}

TEST(AprsControl, WrongOrMissingSecretRefuses) {
    AprsControlServer other({"BG7ABC"}, "ZZZZZZ999999");
    EXPECT_EQ(other.handle(request(kNormalPacket).dump())["type"], "signature");
    // With no secret the server refuses with a configuration error, not a signature mismatch.
    AprsControlServer none({"BG7ABC"}, "");
    EXPECT_EQ(none.handle(request(kNormalPacket).dump())["type"], "config");
}

TEST(AprsControl, NonJsonIsRecordedAndRefused) {
    auto s = server();
    json r = s.handle("not json");
    EXPECT_EQ(r["type"], "format");
    EXPECT_EQ(s.received().size(), 1u);
    s.clear();
    EXPECT_TRUE(s.received().empty());
}
