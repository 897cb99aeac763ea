/*
 * Checks that home_page_html names only the first callsign and HTML-escapes the uid, so its raw
 * text never appears.
 */
#include <gtest/gtest.h>

#include "endpoints/home_page.hpp"

using namespace yvo::sim;

TEST(HomePage, NamesTheOwnerAndEscapesWhatItQuotes) {
    Options o;
    o.callsigns = {"BG1ABC", "BH2XX"};
    o.uid = "<7>";
    const std::string html = home_page_html(o);
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(html.find("YVO 模拟台站 BG1ABC"), std::string::npos);
    EXPECT_NE(html.find("UID: &lt;7&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<7>"), std::string::npos);
    EXPECT_EQ(html.find("BH2XX"), std::string::npos);
}
