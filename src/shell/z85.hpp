// Z85 (ZeroMQ Base-85): the text form of the per-run bridge key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace yvo::shell {

// Input length must be a multiple of 4; nullopt otherwise.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

} // namespace yvo::shell
