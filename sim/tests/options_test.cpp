/*
 * Tests parse_options, which takes the argument list and answers either filled-in options or an
 * error text explaining the refusal.
 */
#include <gtest/gtest.h>

#include "options.hpp"

using namespace yvo::sim;

TEST(Options, DefaultsAndValues) {
    // Both the "--flag value" and "--flag=value" forms are used, and the comma-separated callsign
    // list becomes one entry per callsign.
    auto r = parse_options({"--port", "0", "--control-port=1234", "--callsign", "BG5AAA,BH4BBB", "--contacts",
                            "100000", "--relays", "40", "--pinned", "3", "--lat", "31.5"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->control_port, 1234);
    EXPECT_EQ(r.options->callsigns, (std::vector<std::string>{"BG5AAA", "BH4BBB"}));
    EXPECT_EQ(r.options->contacts, 100000);
    EXPECT_EQ(r.options->relays, 40);
    EXPECT_DOUBLE_EQ(r.options->latitude, 31.5);
}

TEST(Options, BadFlagsAreRefusedWithAReason) {
    // Each list breaks one rule: a port past 65535 or not a number, an unknown flag, a flag
    // without its value, a latitude past 90, a lowercase callsign, an empty callsign between
    // commas, more pinned than relays, and a negative count.
    const std::vector<std::vector<std::string>> bad{{"--port", "65536"},
                                                    {"--port", "x"},
                                                    {"--bogus"},
                                                    {"--contacts"},
                                                    {"--lat", "91"},
                                                    {"--callsign", "bg5a"},
                                                    {"--callsign", "A,,B"},
                                                    {"--relays", "3", "--pinned", "4"},
                                                    {"--contacts", "-1"}};
    for (const auto& args : bad) {
        auto r = parse_options(args);
        // The first argument names the failing case in the message.
        EXPECT_FALSE(r.options) << args.front();
        EXPECT_FALSE(r.error.empty()) << args.front();
    }
}
