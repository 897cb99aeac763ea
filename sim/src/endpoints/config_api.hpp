#pragma once
// The coordinate requests, callable without a socket (the tests use them directly).
#include "router.hpp"
#include "station.hpp"

namespace yvo::sim {
ApiResult config_get_coordinate(const Station& station);
ApiResult config_set_coordinate(Station& station, const json& data);
} // namespace yvo::sim
