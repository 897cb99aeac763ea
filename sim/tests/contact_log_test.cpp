/*
 * Checks ContactLog through the qso_get_list and qso_get_detail handlers, which take JSON
 * arguments and return a result with code and data. Also checks the seed generators that fill a
 * log: repeatable output for one seed, a spread over years, and a newest contact exactly at the
 * given now.
 */
#include <gtest/gtest.h>

#include <set>

#include "contact_log.hpp"
#include "endpoints/qso_api.hpp"
#include "seed.hpp"

using namespace yvo::sim;
using nlohmann::json;

namespace {
// Every other field keeps Contact's default.
Contact make(int64_t ts, std::string from, std::string to) {
    Contact c;
    c.timestamp = ts;
    c.from_callsign = std::move(from);
    c.to_callsign = std::move(to);
    return c;
}
} // namespace

TEST(QsoList, PagesNewestFirstAndEmptyPastTheEnd) {
    ContactLog log;
    std::vector<Contact> in;
    // Timestamps run from 1000 to 1044, listed newest first, so with 20 a page, page 2 holds the
    // 41st to 45th newest, timestamps 1004 down to 1000.
    for (int i = 0; i < 45; ++i)
        in.push_back(make(1000 + i, "BG5AAA", "BH" + std::to_string(i)));
    log.add(in);
    auto p0 = qso_get_list(log, {{"page", 0}, {"pageSize", 20}});
    ASSERT_EQ(p0.code, 0);
    ASSERT_EQ(p0.data["list"].size(), 20u);
    EXPECT_EQ(p0.data["list"][0]["timestamp"], 1044);
    EXPECT_EQ(p0.data["list"][19]["timestamp"], 1025);
    auto p2 = qso_get_list(log, {{"page", 2}, {"pageSize", 20}});
    ASSERT_EQ(p2.data["list"].size(), 5u);
    EXPECT_EQ(p2.data["list"][4]["timestamp"], 1000);
    EXPECT_TRUE(qso_get_list(log, {{"page", 3}, {"pageSize", 20}}).data["list"].empty());
    // A page far past the end is empty, not an error.
    EXPECT_TRUE(qso_get_list(log, {{"page", 4000000000000LL}, {"pageSize", 20}}).data["list"].empty());
    EXPECT_EQ(qso_get_list(log, {{"page", 2.0}, {"pageSize", 20.0}}).data["list"].size(), 5u); // whole floats
    // Defaults: page 0, 20 a page.
    EXPECT_EQ(qso_get_list(log, json::object()).data["list"].size(), 20u);
}

TEST(QsoList, FromCallsignFiltersAndSummariesCarryTheKeys) {
    ContactLog log;
    log.add({make(10, "BG5AAA", "X1"), make(20, "BH4BBB", "X2"), make(30, "BG5AAA", "X3")});
    // Only two of the three match, listed newest first: X3 at 30 before X1 at 10.
    auto r = qso_get_list(log, {{"fromCallsign", "BG5AAA"}});
    ASSERT_EQ(r.data["list"].size(), 2u);
    EXPECT_EQ(r.data["list"][0]["toCallsign"], "X3");
    EXPECT_EQ(r.data["list"][1]["toCallsign"], "X1");
    for (const auto& e : r.data["list"]) {
        EXPECT_TRUE(e["logId"].is_number_integer());
        EXPECT_TRUE(e.contains("timestamp"));
    }
    // Empty text means every callsign; the value is bound, never spliced into SQL.
    EXPECT_EQ(qso_get_list(log, {{"fromCallsign", ""}}).data["list"].size(), 3u);
    EXPECT_TRUE(qso_get_list(log, {{"fromCallsign", "' OR 1=1 --"}}).data["list"].empty());
}

TEST(QsoList, BadArgumentsAreRefused) {
    ContactLog log;
    // A negative page, a page size of 0 or 501, a text page, a numeric callsign, a fractional page
    // and values outside any integer range are all refused.
    for (json bad :
         {json{{"page", -1}}, json{{"pageSize", 0}}, json{{"pageSize", 501}}, json{{"page", "x"}},
          json{{"fromCallsign", 5}}, json{{"page", 1.5}}, json{{"page", 9e99}}, json{{"pageSize", -1e300}}}) {
        EXPECT_THROW(qso_get_list(log, bad), std::exception) << bad.dump();
    }
}

TEST(QsoDetail, FullRecordOrNotFound) {
    ContactLog log;
    Contact c = make(1700000000, "BG5AAA", "BH1XYZ");
    c.to_comment = "你好，73！";
    c.to_grid = "OM89";
    auto ids = log.add({c});
    auto r = qso_get_detail(log, {{"logId", ids[0]}});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.data["log"]["toComment"], "你好，73！");
    EXPECT_EQ(r.data["log"]["logId"], ids[0]);
    // Only one contact was added, so the next id is unknown; a missing logId throws as well.
    EXPECT_THROW(qso_get_detail(log, {{"logId", ids[0] + 1}}), std::exception);
    EXPECT_THROW(qso_get_detail(log, json::object()), std::exception);
}

TEST(Seed, HundredThousandContactsOverYearsSeveralPerDayRepeatable) {
    // Two generators with one seed must give identical contacts.
    std::mt19937_64 a(7), b(7);
    auto pool = callsign_pool(7, 2000);
    auto relays = generate_relays(7, 30);
    const int64_t now = 1765000000;
    auto first = generate_contacts(a, {"BG5AAA", "BH4BBB"}, pool, 100000, now, 3, relays);
    auto second = generate_contacts(b, {"BG5AAA", "BH4BBB"}, pool, 100000, now, 3, relays);
    ASSERT_EQ(first.size(), 100000u);
    EXPECT_EQ(first[12345].to_callsign, second[12345].to_callsign);
    EXPECT_EQ(first[99999].timestamp, second[99999].timestamp);
    std::set<int64_t> days;
    int chinese = 0, other_own = 0;
    for (const auto& c : first) {
        // Distinct UTC days, from timestamp / 86400.
        days.insert(c.timestamp / 86400);
        // 0xE4 and 0xE5 lead UTF-8 three-byte sequences in the CJK range, giving a rough count of
        // Chinese comments.
        if (c.to_comment.find("\xE4") != std::string::npos || c.to_comment.find("\xE5") != std::string::npos)
            ++chinese;
        if (c.from_callsign == "BH4BBB")
            ++other_own;
        ASSERT_LE(c.timestamp, now);
    }
    EXPECT_GT(days.size(), 2 * 365u); // spread over years
    EXPECT_GT(chinese, 1000);
    EXPECT_GT(other_own, 1000);
    ContactLog log;
    log.add(first);
    EXPECT_EQ(log.count(), 100000);
}

// Tests pin the simulator to their own clock and rely on these: the newest contact lies
// exactly at --now, none later, and every day of the span back from it holds contacts.
TEST(Seed, NewestContactAtNowAndEveryDayOfTheSpanFilled) {
    auto pool = callsign_pool(3, 200);
    auto relays = generate_relays(3, 10);
    const int64_t now = 1765843500; // 00:05 UTC
    for (int count : {1, 2, 5, 6, 7, 40, 500, 5000}) {
        SCOPED_TRACE(count);
        std::mt19937_64 rng(3);
        auto contacts = generate_contacts(rng, {"BG5AAA"}, pool, count, now, 3, relays);
        ASSERT_EQ(contacts.size(), static_cast<size_t>(count));
        EXPECT_EQ(contacts.back().timestamp, now);
        // At most six contacts per day, rounded up: 5 contacts need 1 day, 7 need 2, and 40 need
        // 7.
        const int64_t days = std::max(1, (count + 5) / 6);
        std::set<int64_t> windows;
        for (const auto& c : contacts) {
            ASSERT_LE(c.timestamp, now);
            ASSERT_GT(c.timestamp, now - days * 86400);
            // Windows are 24-hour spans counted back from now, not calendar days; with now at
            // 00:05 UTC they cross midnight.
            windows.insert((now - c.timestamp) / 86400);
        }
        EXPECT_EQ(windows.size(), static_cast<size_t>(days));
    }
}
