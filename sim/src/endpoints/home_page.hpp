#pragma once
// The station's own web page at "/", callable without a socket.
#include "options.hpp"

#include <string>

namespace yvo::sim {
std::string home_page_html(const Options& options);
} // namespace yvo::sim
