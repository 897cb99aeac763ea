// Shared by the shell and the module it loads into every web process.
#pragma once

namespace yvo::shell {

// A main-frame request the web process stopped before it left is sent here instead, a scheme
// nothing handles, so the navigation fails at once and the shell learns the address it was for
// from the failed address: "<kRefusedScheme>:<address>".
inline constexpr char kRefusedScheme[] = "yvo-refused";

} // namespace yvo::shell
