#pragma once
// The contact requests, callable without a socket (the tests use them directly).
#include "contact_log.hpp"
#include "router.hpp"

namespace yvo::sim {
json qso_summary(const Contact& c);
ApiResult qso_get_list(ContactLog& log, const json& data);
ApiResult qso_get_detail(ContactLog& log, const json& data);
} // namespace yvo::sim
