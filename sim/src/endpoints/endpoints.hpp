#pragma once
// Registration functions of the simulator's endpoints, one per source file in this
// folder. main.cpp calls each once, in the order listed there.
#include "router.hpp"
#include "station.hpp"

namespace yvo::sim {

void register_ws_api(Router& router, Station& station);       // "/ws" request socket
void register_user_api(Router& router, Station& station);     // user/getInfo
void register_qso_api(Router& router, Station& station);      // qso/getList, qso/getDetail
void register_station_api(Router& router, Station& station);  // relay list, current relay, switching
void register_config_api(Router& router, Station& station);   // config/getCordinate, setCordinate
void register_events(Router& router, Station& station);       // "/events" push socket and timeline
void register_grid(Router& router, Station& station);         // GET "/api/grid2addr/" + locator
void register_control(Router& router, Station& station);      // control port
void register_aprs_control(Router& router, Station& station); // "/api/ws" APRS control server
void register_audio(Router& router, Station& station);        // "/audio" live PCM stream
void register_restore(Router& router, Station& station);      // POST "/api/qso/restore" backup upload
void register_message_api(Router& router, Station& station);  // message/* inbox requests and summary pushes
void register_qso_page_cap(Router& router,
                           Station& station); // optional qso/getList pageSize cap (after qso_api)
void register_home_page(Router& router, Station& station); // GET "/" the station's own web page

// Helpers for request handlers.
// An integer field of a request; `fallback` when absent; throws ApiError when not an integer.
int64_t int_field(const json& data, const char* name, int64_t fallback);
std::string text_field(const json& data, const char* name, const std::string& fallback = "");

struct ApiError : std::runtime_error {
    int code;
    ApiError(int c, const std::string& message) : std::runtime_error(message), code(c) {}
};

// Codes the simulator answers with when a request cannot be served.
constexpr int kCodeBadRequest = 2;
constexpr int kCodeNotFound = 3;
constexpr int kCodeUnknownRequest = 4;

} // namespace yvo::sim
