// An optional cap on qso/getList's pageSize, like a station firmware that hands out
// shorter pages than asked for. Set through the control port; 0 (the default) is off.
#include <algorithm>
#include <memory>

#include "endpoints/endpoints.hpp"
#include "endpoints/qso_api.hpp"

namespace yvo::sim {

json capped_list_request(const json& data, int64_t cap) {
    json d = data;
    if (cap > 0 && d.contains("pageSize") && d["pageSize"].is_number_integer() &&
        d["pageSize"].get<int64_t>() > cap)
        d["pageSize"] = cap;
    return d;
}

void register_qso_page_cap(Router& router, Station& station) {
    auto cap = std::make_shared<int64_t>(0);
    // Replaces the plain handler registered by register_qso_api.
    router.api("qso", "getList", [&station, cap](const json& data, ApiContext&) {
        return qso_get_list(station.log(), capped_list_request(data, *cap));
    });
    // {"max": N}: qso/getList answers at most N entries per page; 0 lifts the cap.
    router.control(http::verb::post, "/qso/page-cap",
                   [cap](const HttpRequest& req, std::string_view, Reply reply) {
                       json body = parse_body(req);
                       int64_t max = body.value("max", static_cast<int64_t>(0));
                       if (max < 0 || max > 500)
                           throw std::invalid_argument("max must be 0 to 500");
                       *cap = max;
                       reply(json_response(req, http::status::ok, {{"max", max}}));
                   });
}

} // namespace yvo::sim
