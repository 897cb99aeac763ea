// The station's own coordinate (the wire spells it "Cordinate").
#include <cmath>

#include "endpoints/endpoints.hpp"

namespace yvo::sim {

namespace {
double number_field(const json& data, const char* name, double lo, double hi) {
  if (!data.contains(name) || !data[name].is_number()) throw ApiError(kCodeBadRequest, std::string(name) + " must be a number");
  double v = data[name].get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) throw ApiError(kCodeBadRequest, std::string(name) + " out of range");
  return v;
}
}  // namespace

void register_config_api(Router& router, Station& station) {
  router.api("config", "getCordinate", [&station](const json&, ApiContext&) {
    return ApiResult{0, {{"latitude", station.latitude}, {"longitude", station.longitude}}, ""};
  });
  router.api("config", "setCordinate", [&station](const json& data, ApiContext&) {
    double lat = number_field(data, "latitude", -90, 90);
    double lon = number_field(data, "longitude", -180, 180);
    station.latitude = lat;
    station.longitude = lon;
    return ApiResult{0, json::object(), ""};
  });
}

}  // namespace yvo::sim
