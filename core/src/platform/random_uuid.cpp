#include "platform/random_uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace cq {

namespace {

void fill_random(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // getrandom only fails for bad arguments or a kernel without it; both are fatal
            // set-up faults, and a session id must never be predictable.
            std::abort();
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b.data(), b.size());
    return format_uuid_v4(b);
}

}  // namespace cq
