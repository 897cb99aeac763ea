#pragma once
// The grid stand-in's answer for one locator, callable without a socket.
#include "router.hpp"

namespace yvo::sim {
json grid_lookup(const std::string& locator);
} // namespace yvo::sim
