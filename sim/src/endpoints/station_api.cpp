// Relay requests: the list (in ranges), the favourites, the current relay and switching.
#include "endpoints/endpoints.hpp"
#include "endpoints/station_api.hpp"
#include "seed.hpp"

namespace yvo::sim {

// Copies relays[start] up to relays[start+count-1], clipped at the list's end, with start 0 and
// count 20 when absent; e.g. 45 relays with start 40 and count 20 give the five at 40..44, and a
// start past the end gives an empty list.
ApiResult relay_list_range(const std::vector<json>& relays, const json& data) {
    const int64_t start = int_field(data, "start", 0);
    const int64_t count = int_field(data, "count", 20);
    if (start < 0 || count < 0)
        throw ApiError(kCodeBadRequest, "start and count must not be negative");
    json list = json::array();
    const int64_t size = static_cast<int64_t>(relays.size());
    // The i - start < count test stops after count items, so a count of 0 yields an empty list
    // rather than an error.
    for (int64_t i = start; i < size && i - start < count; ++i)
        list.push_back(relays[static_cast<size_t>(i)]);
    return {0, {{"list", list}}, ""};
}

// A missing uid throws ApiError, which handle_frame turns into a reply carrying that code and
// message instead of code 0.
ApiResult relay_set_current(Station& station, const json& data) {
    if (!data.contains("uid"))
        throw ApiError(kCodeBadRequest, "uid is required");
    const std::string uid = uid_text(data["uid"]);
    // An unknown relay is refused with result 1; the current one stays.
    return {0, {{"result", station.set_current(uid) ? 0 : 1}}, ""};
}

// Every handler captures station by reference, so the Station must outlive the router that holds
// these handlers.
void register_station_api(Router& router, Station& station) {
    // The device answers this one with "getListResponse", not "getListRangeResponse".
    router.api("station", "getListRange", [&station](const json& data, ApiContext&) {
        ApiResult r = relay_list_range(station.relays(), data);
        r.sub_type = "getListResponse";
        return r;
    });
    router.api("station", "getPinnedList", [&station](const json& data, ApiContext&) {
        return relay_list_range(station.pinned_relays(), data);
    });
    router.api("station", "getCurrent", [&station](const json&, ApiContext&) {
        return ApiResult{0, station.current_relay(), ""};
    });
    router.api("station", "setCurrent",
               [&station](const json& data, ApiContext&) { return relay_set_current(station, data); });
    // next and prev answer result 0 whatever step_relay does; the direction is the only argument,
    // +1 forward and -1 back.
    router.api("station", "next", [&station](const json&, ApiContext&) {
        station.step_relay(1);
        return ApiResult{0, {{"result", 0}}, ""};
    });
    router.api("station", "prev", [&station](const json&, ApiContext&) {
        station.step_relay(-1);
        return ApiResult{0, {{"result", 0}}, ""};
    });
}

} // namespace yvo::sim
