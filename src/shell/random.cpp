/*
 * Draws bytes from the kernel's random source and shapes them into a 64-bit number or a bridge
 * key; both callers fill a fixed array through system_random.
 */
#include "random.hpp"

#include "z85.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace yvo::shell {

void system_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked, so it repeats from where it stopped; a call cut
    // short by a signal is retried rather than thrown.
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t system_random_u64() {
    std::array<std::uint8_t, 8> b{};
    system_random(b);
    std::uint64_t v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

std::string make_bridge_key() {
    std::array<std::uint8_t, 16> b{};
    system_random(b);
    // The 16 bytes are a multiple of four, as Z85 needs.
    return *z85_encode(b);
}

} // namespace yvo::shell
