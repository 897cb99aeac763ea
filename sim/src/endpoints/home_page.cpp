// GET "/": the small web page a station serves about itself, so the dashboard's
// preview of a station's own page has something to show.
#include "endpoints/home_page.hpp"

#include "endpoints/endpoints.hpp"

namespace yvo::sim {

namespace {
// Replaces the five characters that are special in HTML text and quoted attributes; all other
// bytes, including UTF-8, are copied unchanged.
std::string escape_html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
} // namespace

// With no callsigns configured, the owner is empty and the title and heading show only their fixed
// text. The owner, uid and WLAN IP are each escaped before they go into the markup.
std::string home_page_html(const Options& o) {
    const std::string owner = escape_html(o.callsigns.empty() ? std::string() : o.callsigns.front());
    return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>YVO " +
           owner +
           "</title></head>"
           "<body style=\"font-family: sans-serif; margin: 24px; color: #222; background: #fff\">"
           "<h1 id=\"station-title\">YVO 模拟台站 " +
           owner +
           "</h1>"
           "<p>UID: " +
           escape_html(o.uid) +
           "</p>"
           "<p>WLAN IP: " +
           escape_html(o.wlan_ip) +
           "</p>"
           "</body></html>\n";
}

void register_home_page(Router& router, Station& station) {
    router.http(http::verb::get, "/", [&station](const HttpRequest& req, std::string_view, Reply reply) {
        reply(text_response(req, http::status::ok, home_page_html(station.options()),
                            "text/html; charset=utf-8"));
    });
}

} // namespace yvo::sim
