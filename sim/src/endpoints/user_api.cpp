// user/getInfo: who owns the station.
#include "endpoints/endpoints.hpp"

namespace yvo::sim {

void register_user_api(Router& router, Station& station) {
    router.api("user", "getInfo", [&station](const json&, ApiContext&) {
        const Options& o = station.options();
        // The owner is the first callsign; parse_options never leaves the list empty, so front()
        // has an element.
        return ApiResult{0, {{"callsign", o.callsigns.front()}, {"uid", o.uid}, {"wlanIP", o.wlan_ip}}, ""};
    });
}

} // namespace yvo::sim
