/*
 * Checks reading and setting the station coordinate through config_get_coordinate and
 * config_set_coordinate on a Station built from quiet_station().
 */
#include <gtest/gtest.h>

#include "endpoints/config_api.hpp"
#include "endpoints/endpoints.hpp"

using namespace yvo::sim;
using nlohmann::json;

namespace {
// No seeded contacts, and a fixed starting coordinate that the tests compare against.
Options quiet_station() {
    Options o;
    o.contacts = 0;
    o.latitude = 30.2741;
    o.longitude = 120.1551;
    return o;
}
} // namespace

TEST(Coordinate, StartsAtTheFlagsAndKeepsWhatIsSet) {
    boost::asio::io_context io;
    Station st(io, quiet_station());
    json start = config_get_coordinate(st).data;
    EXPECT_DOUBLE_EQ(start["latitude"].get<double>(), 30.2741);
    EXPECT_DOUBLE_EQ(start["longitude"].get<double>(), 120.1551);

    ApiResult set = config_set_coordinate(st, {{"latitude", 31.230416}, {"longitude", -121.473701}});
    EXPECT_EQ(set.code, 0);
    json now = config_get_coordinate(st).data;
    EXPECT_DOUBLE_EQ(now["latitude"].get<double>(), 31.230416);
    EXPECT_DOUBLE_EQ(now["longitude"].get<double>(), -121.473701);
}

TEST(Coordinate, RefusesMissingTextAndOutOfRangeValuesWithoutChangingAnything) {
    boost::asio::io_context io;
    Station st(io, quiet_station());
    // Missing latitude, latitude as text, latitude past 90, longitude past -180 and missing
    // longitude: each must throw ApiError with kCodeBadRequest.
    for (const json& bad : {json{{"longitude", 120.0}}, json{{"latitude", "30.1"}, {"longitude", 120.0}},
                            json{{"latitude", 90.5}, {"longitude", 120.0}},
                            json{{"latitude", 30.0}, {"longitude", -180.5}}, json{{"latitude", 30.0}}}) {
        // Only ApiError is caught; any other exception escapes and fails the test.
        try {
            config_set_coordinate(st, bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const ApiError& e) {
            EXPECT_EQ(e.code, kCodeBadRequest) << bad.dump();
        }
    }
    // No refused request left a partial change, not even those whose other field was valid.
    EXPECT_DOUBLE_EQ(st.latitude, 30.2741);
    EXPECT_DOUBLE_EQ(st.longitude, 120.1551);
    // The edges themselves are coordinates.
    EXPECT_EQ(config_set_coordinate(st, {{"latitude", -90}, {"longitude", 180}}).code, 0);
}
