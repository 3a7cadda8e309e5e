#include "detector/inflate_budget.hpp"

#include <array>

namespace cq {
namespace {

// Three fifths of the general decoder's least time: 0.35 ns a byte written (long copies),
// 1.5 ns a byte of coded input beyond that (the longest matches, 48 bits each), 0.2 ns a byte
// of stored input (its chunk checksum).
constexpr std::uint64_t kOutputByteCredit = 210;
constexpr std::uint64_t kCodedBitCredit = 112;
constexpr std::uint64_t kStoredBitCredit = 15;

// ISA-L looks literal/length codes up by their first 12 bits (distance codes by 10), a length
// code together with its extra bits; longer ones go to a second table, each code's first bits
// compared with those of every code after it. Codes short enough are also paired and tripled
// into the first table, one entry per pair or triple.
constexpr int kFirstBits = 12;
constexpr int kDistFirstBits = 10;
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint64_t kDynamicBlockCost = 5'000'000;
constexpr std::uint64_t kMultiEntryCost = 1'500;
constexpr std::uint64_t kLongCodeCost = 30'000;
constexpr std::uint64_t kLongPairCost = 300;

}  // namespace

bool InflateBudget::take(std::uint64_t cost) {
    if (cost > earned_ - spent_)
        return false;
    spent_ += cost;
    return true;
}

void InflateBudget::earn_input(std::size_t bits, bool stored) {
    earned_ += bits * (stored ? kStoredBitCredit : kCodedBitCredit);
}

void InflateBudget::earn_output(std::size_t bytes) {
    earned_ += bytes * kOutputByteCredit;
}

std::uint64_t dynamic_block_cost(std::span<const std::uint8_t> litlen,
                                 std::span<const std::uint8_t> dist) {
    // Codes by length: literals alone, and every literal/length entry (a length code once for
    // each value of its extra bits, at its length with them).
    std::array<std::uint64_t, kFirstBits + 1> literals{};
    std::array<std::uint64_t, kFirstBits + 1> entries{};
    std::uint64_t long_codes = 0;
    for (std::size_t s = 0; s < litlen.size(); ++s) {
        const int length = litlen[s];
        if (length == 0)
            continue;
        const int extra = s > 256 && s - 257 < kLengthExtra.size() ? kLengthExtra[s - 257] : 0;
        const int bits = length + extra;
        if (bits > kFirstBits) {
            long_codes += std::uint64_t{1} << extra;
            continue;
        }
        entries[bits] += std::uint64_t{1} << extra;
        if (s < 256)
            ++literals[length];
    }
    for (std::uint8_t length : dist)
        long_codes += length > kDistFirstBits ? 1 : 0;
    // Pairs and triples led by literals that fit in the first bits.
    std::uint64_t multi = 0;
    for (int a = 1; a <= kFirstBits; ++a) {
        for (int b = 1; a + b <= kFirstBits; ++b) {
            multi += literals[a] * entries[b];
            for (int c = 1; a + b + c <= kFirstBits; ++c)
                multi += literals[a] * literals[b] * entries[c];
        }
    }
    return kDynamicBlockCost + multi * kMultiEntryCost + long_codes * kLongCodeCost +
           long_codes * long_codes * kLongPairCost;
}

}  // namespace cq
