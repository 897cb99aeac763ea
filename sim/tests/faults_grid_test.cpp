/*
 * Checks Station's fault queue, where take_fault hands out the first fault added for a kind and
 * counts down its times. Also checks fault_from_json refusals, and grid_lookup's retcode: 0 for
 * known, 1 for unknown and 2 for malformed locators.
 */
#include <gtest/gtest.h>

#include "endpoints/grid.hpp"
#include "station.hpp"

using namespace yvo::sim;

TEST(Faults, FirstMatchingFaultAppliesForItsTimesThenTheNext) {
    boost::asio::io_context io;
    Options o;
    o.contacts = 0;
    Station st(io, o);
    // The first fault serves two requests and then gives way to the next, which has no limit.
    st.add_fault(fault_from_json({{"kind", "qso:getList"}, {"code", 1}, {"times", 2}}));
    st.add_fault(fault_from_json({{"kind", "qso:getList"}, {"delayMs", 50}}));
    EXPECT_FALSE(st.take_fault("qso:getDetail"));
    EXPECT_EQ(st.take_fault("qso:getList")->code, 1);
    EXPECT_EQ(st.take_fault("qso:getList")->code, 1);
    for (int i = 0; i < 3; ++i) {
        auto f = st.take_fault("qso:getList");
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->code);
        EXPECT_EQ(f->delay_ms, 50); // no times: every request
    }
    st.clear_faults();
    EXPECT_FALSE(st.take_fault("qso:getList"));
}

TEST(Faults, BadFaultDescriptionsAreRefused) {
    // No kind, an empty kind, a negative delay, a status of 42, a text code and a non-object are
    // each refused.
    for (json bad :
         {json{{"delayMs", 5}}, json{{"kind", ""}}, json{{"kind", "x"}, {"delayMs", -1}},
          json{{"kind", "x"}, {"status", 42}}, json{{"kind", "x"}, {"code", "one"}}, json::array()}) {
        EXPECT_THROW(fault_from_json(bad), std::exception) << bad.dump();
    }
}

TEST(Grid, KnownUnknownAndMalformedLocators) {
    auto known = grid_lookup("om89MK");
    EXPECT_EQ(known["retcode"], 0);
    EXPECT_EQ(known["data"]["city"], "北京市");
    EXPECT_EQ(grid_lookup("PM01")["data"]["province"], "上海市");
    EXPECT_EQ(grid_lookup("AA00")["retcode"], 1);
    for (const char* bad : {"", "O", "OM8", "ZZ00", "OM89m", "OM89zz", "<b>", "OM89mk1x"})
        EXPECT_EQ(grid_lookup(bad)["retcode"], 2) << bad;
}
