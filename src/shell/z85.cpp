/*
 * Turns bytes into Z85 text: each group of four bytes, read as a big-endian 32-bit number, becomes
 * five characters of the 85-symbol alphabet.
 */
#include "z85.hpp"

namespace yvo::shell {

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (bytes.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
        char group[5];
        // Fills the group from its last digit backwards, so the most significant base-85 digit
        // comes first; five digits suffice because 85^5 exceeds 2^32.
        for (int k = 4; k >= 0; --k) {
            group[k] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

} // namespace yvo::shell
