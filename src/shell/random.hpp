// The system's random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace yvo::shell {

// Fills the buffer from the kernel's random source; throws std::system_error if it cannot.
void system_random(std::span<std::uint8_t> out);
std::uint64_t system_random_u64();
// 16 random bytes as 20 characters of Z85.
std::string make_bridge_key();

} // namespace yvo::shell
