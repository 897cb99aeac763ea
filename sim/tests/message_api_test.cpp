/*
 * Tests the in-memory inbox behind the message API, and the helper that shortens the page size of
 * list requests. Each test builds an Inbox directly and calls its handlers with JSON request data,
 * then reads the answer from the result's data member, so no server or connection is involved.
 * Requests a handler refuses come back as ApiError exceptions, while a missing message id on
 * set_read or delete_item comes back as a result code.
 */
#include <gtest/gtest.h>

#include "endpoints/endpoints.hpp"
#include "endpoints/message_api.hpp"

using namespace yvo::sim;
using nlohmann::json;

namespace {
// Builds an inbox holding n messages added in order, from BA<i> with timestamp 1000+i; passing id
// 0 lets the inbox choose the ids, which the tests below expect to run from 1 to n.
Inbox filled(int n) {
    Inbox inbox("BG5ZZZ");
    for (int i = 0; i < n; ++i)
        inbox.add({0, "BA" + std::to_string(i), "", "text " + std::to_string(i), 1000 + i, false, "", ""});
    return inbox;
}
} // namespace

TEST(Inbox, PagesNewestFirstByAnchorUntilTheEnd) {
    Inbox inbox = filled(45);
    std::vector<int64_t> ids;
    int64_t anchor = 0;
    int pages = 0;
    // Follows nextAnchorId from page to page; anchor 0 asks for the newest page and, when
    // answered, marks the end, while the ten-page limit stops a loop whose anchor never reaches 0.
    do {
        json d = inbox.get_list({{"pageSize", 20}, {"anchorId", anchor}}).data;
        for (const json& m : d["list"])
            ids.push_back(m["messageId"].get<int64_t>());
        anchor = d["nextAnchorId"].get<int64_t>();
        ++pages;
    } while (anchor != 0 && pages < 10);
    // 45 messages at 20 per page give pages of 20, 20 and 5.
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(ids.size(), 45u);
    EXPECT_EQ(ids.front(), 45);
    EXPECT_EQ(ids.back(), 1);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_LT(ids[i], ids[i - 1]);
    // exactly one page: no further anchor
    EXPECT_EQ(filled(20).get_list({{"pageSize", 20}}).data["nextAnchorId"], 0);
    EXPECT_THROW(inbox.get_list({{"pageSize", 0}}), ApiError);
}

TEST(Inbox, ReadDeleteAndDeleteAllAnswerTheirResult) {
    Inbox inbox = filled(3);
    // Result 0 means the message was found and changed, 1 that no message had that id, as the
    // unknown id 99 and the second delete of id 1 show.
    EXPECT_EQ(inbox.set_read({{"messageId", 2}}).data["result"], 0);
    EXPECT_EQ(inbox.get_detail({{"messageId", 2}}).data["message"]["isRead"], 1);
    EXPECT_EQ(inbox.get_detail({{"messageId", 2}}).data["message"]["to"], "BG5ZZZ");
    EXPECT_EQ(inbox.set_read({{"messageId", 99}}).data["result"], 1);
    EXPECT_EQ(inbox.delete_item({{"messageId", 1}}).data["result"], 0);
    EXPECT_EQ(inbox.delete_item({{"messageId", 1}}).data["result"], 1);
    EXPECT_THROW(inbox.get_detail({{"messageId", 1}}), ApiError);
    EXPECT_EQ(inbox.delete_all().data["result"], 0);
    EXPECT_TRUE(inbox.messages().empty());
    // ids keep growing after a delete-all
    EXPECT_EQ(inbox.add({0, "BA9", "", "x", 5, false, "", ""}).id, 4);
}

TEST(Inbox, SendChecksCallsignSsidAndText) {
    Inbox inbox("BG5ZZZ");
    EXPECT_EQ(inbox.send({{"callsign", "BA1AA"}, {"ssid", 7}, {"message", "hi"}}).data["result"], 0);
    ASSERT_EQ(inbox.sent().size(), 1u);
    EXPECT_EQ(inbox.sent()[0]["ssid"], 7);
    // Each request breaks one rule: a lowercase callsign, a callsign carrying its own SSID suffix,
    // an SSID of 16, and an empty message.
    for (const json& bad : {json{{"callsign", "ba1aa"}, {"ssid", 0}, {"message", "x"}},
                            json{{"callsign", "BA1AA-1"}, {"ssid", 0}, {"message", "x"}},
                            json{{"callsign", "BA1AA"}, {"ssid", 16}, {"message", "x"}},
                            json{{"callsign", "BA1AA"}, {"ssid", 1}, {"message", ""}}})
        EXPECT_THROW(inbox.send(bad), ApiError) << bad.dump();
    // A refused send adds nothing to the sent list.
    EXPECT_EQ(inbox.sent().size(), 1u);
}

TEST(Inbox, SummaryFrameCarriesThePositiveId) {
    Inbox inbox("BG5ZZZ");
    const InboxMessage& m = inbox.add({0, "BH1XX-9", "", "x", 77, false, "", ""});
    json f = inbox.summary_frame(m);
    EXPECT_EQ(f["type"], "message");
    EXPECT_EQ(f["subType"], "summary");
    EXPECT_GT(f["data"]["messageId"].get<int64_t>(), 0);
    EXPECT_EQ(f["data"]["from"], "BH1XX-9");
    EXPECT_EQ(f["data"]["timestamp"], 77);
}

namespace yvo::sim {
// Declared here so the test can call the function directly.
json capped_list_request(const json& data, int64_t cap);
}

// A cap of 0 leaves the page size as it is, and a request without pageSize gets none added.
TEST(QsoPageCap, ShortensOnlyLargerPages) {
    EXPECT_EQ(capped_list_request({{"page", 1}, {"pageSize", 50}}, 20)["pageSize"], 20);
    EXPECT_EQ(capped_list_request({{"pageSize", 10}}, 20)["pageSize"], 10);
    EXPECT_EQ(capped_list_request({{"pageSize", 50}}, 0)["pageSize"], 50);
    EXPECT_FALSE(capped_list_request({{"page", 0}}, 20).contains("pageSize"));
}
