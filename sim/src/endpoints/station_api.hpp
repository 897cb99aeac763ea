#pragma once
// The relay requests, callable without a socket (the tests use them directly).
#include "router.hpp"
#include "station.hpp"

namespace yvo::sim {
ApiResult relay_list_range(const std::vector<json>& relays, const json& data);
ApiResult relay_set_current(Station& station, const json& data);
} // namespace yvo::sim
