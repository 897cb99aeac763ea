// qso/getList (pages of contact summaries, newest first) and qso/getDetail.
#include "endpoints/endpoints.hpp"
#include "qso_api.hpp"

namespace yvo::sim {

// A list entry carries only these eight fields; getDetail answers with contact_to_json instead.
json qso_summary(const Contact& c) {
    return {{"logId", c.log_id},
            {"timestamp", c.timestamp},
            {"fromCallsign", c.from_callsign},
            {"toCallsign", c.to_callsign},
            {"toGrid", c.to_grid},
            {"freqHz", c.freq_hz},
            {"mode", c.mode},
            {"relayName", c.relay_name}};
}

// An absent fromCallsign is empty, and that value is passed on to log.page as the filter. A
// negative page and a pageSize outside 1 to 500 are rejected with kCodeBadRequest.
ApiResult qso_get_list(ContactLog& log, const json& data) {
    const int64_t page = int_field(data, "page", 0);
    const int64_t page_size = int_field(data, "pageSize", 20);
    const std::string from = text_field(data, "fromCallsign");
    if (page < 0)
        throw ApiError(kCodeBadRequest, "page must not be negative");
    if (page_size < 1 || page_size > 500)
        throw ApiError(kCodeBadRequest, "pageSize must be 1 to 500");
    json list = json::array();
    // Past the end is an empty list, never an error.
    if (page <= INT64_MAX / 500 - 1)
        for (const Contact& c : log.page(page, page_size, from))
            list.push_back(qso_summary(c));
    return {0, {{"list", list}}, ""};
}

// logId must be present, since int_field's fallback 0 would otherwise hide its absence. An unknown
// id answers kCodeNotFound.
ApiResult qso_get_detail(ContactLog& log, const json& data) {
    if (!data.contains("logId"))
        throw ApiError(kCodeBadRequest, "logId is required");
    const int64_t id = int_field(data, "logId", 0);
    auto c = log.find(id);
    if (!c)
        throw ApiError(kCodeNotFound, "no contact " + std::to_string(id));
    return {0, {{"log", contact_to_json(*c)}}, ""};
}

void register_qso_api(Router& router, Station& station) {
    router.api("qso", "getList",
               [&station](const json& data, ApiContext&) { return qso_get_list(station.log(), data); });
    router.api("qso", "getDetail",
               [&station](const json& data, ApiContext&) { return qso_get_detail(station.log(), data); });
}

} // namespace yvo::sim
