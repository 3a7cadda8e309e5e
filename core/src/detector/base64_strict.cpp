#include "detector/base64_strict.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// 32 characters at a time (the nibble-table classification and multiply-add packing of the
// well-known SIMD base64 decoders). The same alphabet as the tables above: every byte outside
// it, "=" included, sets a bit of `bad`. Returns how many characters it took, a multiple of 32
// no larger than `n`.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* s,
                                                               std::size_t n, std::uint8_t* o,
                                                               bool& bad) {
    // Bit sets by low and high nibble: a byte is in the alphabet exactly when they share none.
    const __m256i lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a valid byte, by its high nibble ("/" takes the slot after it).
    const __m256i lut_roll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    __m256i wrong = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, o += 24) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i lo_nibbles = _mm256_and_si256(in, nibble);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        wrong = _mm256_or_si256(wrong, _mm256_and_si256(lo, hi));
        const __m256i roll = _mm256_shuffle_epi8(
            lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi_nibbles));
        const __m256i sextets = _mm256_add_epi8(in, roll);
        const __m256i pairs = _mm256_maddubs_epi16(sextets, pack_pairs);
        const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
        // 24 bytes, and not one past them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
    }
    bad = !_mm256_testz_si256(wrong, wrong);
    return i;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

#endif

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
    std::size_t g = 0;
#if defined(__x86_64__)
    if (have_avx2()) {
        bool wrong = false;
        g = decode_blocks_avx2(s, 4 * full, o, wrong) / 4;
        o += 3 * g;
        if (wrong)
            bad = kBad;
    }
#endif
    for (; g < full; ++g) {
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
