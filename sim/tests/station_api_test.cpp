/*
 * Checks the simulated station's relay endpoints: paging through the relay list, repeatable
 * generation and pinning for the same arguments, and choosing or stepping the current relay.
 */
#include <gtest/gtest.h>

#include "endpoints/station_api.hpp"
#include "seed.hpp"

using namespace yvo::sim;
using nlohmann::json;

// With 40 relays, a page that starts at the end is empty, one that runs past the end is cut short
// (35 plus 20 gives 5), a page keeps the list order, and a negative start throws.
TEST(RelayList, RangesAndTheEnd) {
    auto relays = generate_relays(1, 40);
    auto page = [&](int start, int count) {
        return relay_list_range(relays, {{"start", start}, {"count", count}}).data["list"];
    };
    EXPECT_EQ(page(0, 20).size(), 20u);
    EXPECT_EQ(page(20, 20).size(), 20u);
    EXPECT_EQ(page(40, 20).size(), 0u);
    EXPECT_EQ(page(35, 20).size(), 5u);
    EXPECT_EQ(page(20, 20)[0]["uid"], relays[20]["uid"]);
    EXPECT_THROW(relay_list_range(relays, {{"start", -1}}), std::exception);
}

TEST(Relays, NamesAndPinnedAreRepeatable) {
    auto a = generate_relays(3, 45), b = generate_relays(3, 45);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0]["name"], "K-Relay");
    auto pa = pick_pinned(3, a, 5), pb = pick_pinned(3, b, 5);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(pa.size(), 5u);
}

// A uid given as text or as the stored value selects the same relay, and an unknown uid answers
// result 1 and leaves the current relay unchanged. Stepping wraps around the 12 relays: from index
// 6, a step of -7 lands on 11, and a step of 1 then lands on 0.
TEST(Relays, SetCurrentComparesUidsAsTextAndRefusesUnknown) {
    boost::asio::io_context io;
    Options o;
    o.contacts = 0;
    o.relays = 12;
    Station st(io, o);
    std::string target = uid_text(st.relays()[5]["uid"]);
    EXPECT_EQ(relay_set_current(st, {{"uid", target}}).data["result"], 0); // text uid
    EXPECT_EQ(uid_text(st.current_relay()["uid"]), target);
    EXPECT_EQ(relay_set_current(st, {{"uid", st.relays()[6]["uid"]}}).data["result"], 0); // number uid
    EXPECT_EQ(relay_set_current(st, {{"uid", "nope"}}).data["result"], 1);
    EXPECT_EQ(st.current_relay()["uid"], st.relays()[6]["uid"]);
    st.step_relay(-7); // wraps around
    EXPECT_EQ(st.current_relay()["uid"], st.relays()[11]["uid"]);
    st.step_relay(1);
    EXPECT_EQ(st.current_relay()["uid"], st.relays()[0]["uid"]);
}
