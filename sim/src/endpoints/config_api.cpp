// The station's own coordinate (the wire spells it "Cordinate").
#include "endpoints/config_api.hpp"

#include <cmath>

#include "endpoints/endpoints.hpp"

namespace yvo::sim {

namespace {
double number_field(const json& data, const char* name, double lo, double hi) {
    if (!data.contains(name) || !data[name].is_number())
        throw ApiError(kCodeBadRequest, std::string(name) + " must be a number");
    double v = data[name].get<double>();
    if (!std::isfinite(v) || v < lo || v > hi)
        throw ApiError(kCodeBadRequest, std::string(name) + " out of range");
    return v;
}
} // namespace

ApiResult config_get_coordinate(const Station& station) {
    return ApiResult{0, {{"latitude", station.latitude}, {"longitude", station.longitude}}, ""};
}

ApiResult config_set_coordinate(Station& station, const json& data) {
    // Both are checked before either is stored, so a bad request leaves the coordinate as it was.
    double lat = number_field(data, "latitude", -90, 90);
    double lon = number_field(data, "longitude", -180, 180);
    station.latitude = lat;
    station.longitude = lon;
    return ApiResult{0, json::object(), ""};
}

void register_config_api(Router& router, Station& station) {
    router.api("config", "getCordinate",
               [&station](const json&, ApiContext&) { return config_get_coordinate(station); });
    router.api("config", "setCordinate",
               [&station](const json& data, ApiContext&) { return config_set_coordinate(station, data); });
}

} // namespace yvo::sim
