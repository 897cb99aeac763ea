// Stand-in for the grid-square-to-place service: GET "/api/grid2addr/" + locator.
#include <cctype>

#include "endpoints/endpoints.hpp"
#include "endpoints/grid.hpp"
#include "seed.hpp"

namespace yvo::sim {

namespace {
// Checks the Maidenhead locator shape with 4, 6 or 8 characters, ignoring case. Field letters must
// be A-R, square characters digits, subsquare letters A-X and the extended pair digits. Example:
// "om89ab" passes, while "OM8" and "OZ89" fail.
bool plausible_locator(const std::string& s) {
    if (s.size() != 4 && s.size() != 6 && s.size() != 8)
        return false;
    auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
    if (up(s[0]) < 'A' || up(s[0]) > 'R' || up(s[1]) < 'A' || up(s[1]) > 'R')
        return false;
    if (!std::isdigit(static_cast<unsigned char>(s[2])) || !std::isdigit(static_cast<unsigned char>(s[3])))
        return false;
    if (s.size() >= 6 && (up(s[4]) < 'A' || up(s[4]) > 'X' || up(s[5]) < 'A' || up(s[5]) > 'X'))
        return false;
    if (s.size() == 8 &&
        (!std::isdigit(static_cast<unsigned char>(s[6])) || !std::isdigit(static_cast<unsigned char>(s[7]))))
        return false;
    return true;
}
} // namespace

// Format errors answer retcode 2 and unknown squares answer retcode 1, both with null data. A hit
// answers retcode 0 with province, city and district.
json grid_lookup(const std::string& locator) {
    if (!plausible_locator(locator))
        return {{"retcode", 2}, {"retmsg", "网格格式错误"}, {"data", nullptr}};
    const GridPlace* p = find_grid_place(locator);
    if (!p)
        return {{"retcode", 1}, {"retmsg", "未找到该网格对应的地址"}, {"data", nullptr}};
    return {{"retcode", 0},
            {"retmsg", "ok"},
            {"data", {{"province", p->province}, {"city", p->city}, {"district", p->district}}}};
}

void register_grid(Router& router, Station&) {
    router.http_prefix(
        http::verb::get, "/api/grid2addr/", [](const HttpRequest& req, std::string_view path, Reply reply) {
            // Whatever follows the prefix is percent-decoded before it is checked. The HTTP status
            // is always 200 and the outcome is carried only in retcode.
            std::string locator = percent_decode(path.substr(std::string_view("/api/grid2addr/").size()));
            reply(json_response(req, http::status::ok, grid_lookup(locator)));
        });
}

} // namespace yvo::sim
