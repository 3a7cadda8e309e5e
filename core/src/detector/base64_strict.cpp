#include "detector/base64_strict.hpp"

#include <array>
#include <cstring>

namespace cq {
namespace {

constexpr std::uint32_t kBad = 0x80000000u;

// One table per position in a four-character group: the character's six bits already shifted
// into place, or kBad. Decoding a group is then four loads and three ORs.
struct Tables {
    std::array<std::uint32_t, 256> pos[4];
};

constexpr std::uint32_t sextet(unsigned c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return kBad;
}

constexpr Tables make_tables() {
    Tables t{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint32_t v = sextet(c);
        for (int p = 0; p < 4; ++p)
            t.pos[p][c] = v == kBad ? kBad : v << (18 - 6 * p);
    }
    return t;
}

constexpr Tables kTables = make_tables();

inline std::uint32_t group(const unsigned char* s) {
    return kTables.pos[0][s[0]] | kTables.pos[1][s[1]] | kTables.pos[2][s[2]] |
           kTables.pos[3][s[3]];
}

}  // namespace

std::optional<std::string> decode_base64_strict_into(std::string_view text,
                                                     std::vector<std::uint8_t>& out) {
    if (text.size() % 4 != 0) {
        return std::string("base64 no válido: la longitud no es múltiplo de 4");
    }
    if (text.empty()) {
        out.clear();
        return std::nullopt;
    }

    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t padding = 0;
    if (s[n - 1] == '=')
        padding = s[n - 2] == '=' ? 2 : 1;

    out.resize(base64_decoded_size(n, padding));
    std::uint8_t* o = out.data();

    // Every group but the last carries three bytes and no padding.
    const std::size_t full = n / 4 - 1;
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < full; ++g) {
        const std::uint32_t v = group(s + 4 * g);
        bad |= v;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
    }
    if (bad & kBad)
        return std::string("base64 no válido: carácter fuera del alfabeto");

    const unsigned char* last = s + 4 * full;
    unsigned char tail[4] = {last[0], last[1], last[2], last[3]};
    // Padding stands in for zero bits; "=" anywhere else is refused by the tables.
    for (std::size_t i = 4 - padding; i < 4; ++i)
        tail[i] = 'A';
    const std::uint32_t v = group(tail);
    if (v & kBad)
        return std::string("base64 no válido: carácter fuera del alfabeto");
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
        return std::string("base64 no válido: bits sobrantes distintos de cero");
    }
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (padding < 2)
        o[1] = static_cast<std::uint8_t>(v >> 8);
    if (padding < 1)
        o[2] = static_cast<std::uint8_t>(v);
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (auto bad = decode_base64_strict_into(text, out))
        return std::unexpected(std::move(*bad));
    return out;
}

}  // namespace cq
