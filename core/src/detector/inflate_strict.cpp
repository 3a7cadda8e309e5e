#include "detector/inflate_strict.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace cq {
namespace {

constexpr std::size_t kWindow = 32768;
constexpr int kMaxCodeBits = 15;
constexpr int kPrecodeSymbols = 19;
constexpr int kMaxLitLen = 286;
constexpr int kMaxDist = 30;
constexpr std::array<std::uint8_t, kPrecodeSymbols> kPrecodeOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Deflate's bits, least significant first, from a bit position on.
class BitReader {
  public:
    BitReader(std::span<const std::uint8_t> data, std::size_t bit) : data_(data), bit_(bit) {}

    bool read(int count, std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i, ++bit_) {
            if (bit_ / 8 >= data_.size())
                return false;
            value |= std::uint32_t{(data_[bit_ / 8] >> (bit_ % 8)) & 1u} << i;
        }
        return true;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t bit_;
};

// zlib's rule for a set of code lengths: never over-subscribed; incomplete only for a
// literal/length or distance code whose longest code is one bit (a single code, or none).
bool lengths_acceptable(std::span<const std::uint8_t> lengths, bool precode) {
    std::array<int, kMaxCodeBits + 1> count{};
    for (std::uint8_t l : lengths)
        ++count[l];
    int longest = kMaxCodeBits;
    while (longest > 0 && count[longest] == 0)
        --longest;
    if (longest == 0)
        return true;
    int left = 1;
    for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
        left = 2 * left - count[bits];
        if (left < 0)
            return false;
    }
    return left == 0 || (!precode && longest == 1);
}

// The code-length code, decoded one bit at a time: it only spells out a block's header.
class PrecodeDecoder {
  public:
    explicit PrecodeDecoder(std::span<const std::uint8_t, kPrecodeSymbols> lengths) {
        for (std::uint8_t l : lengths)
            ++count_[l];
        count_[0] = 0;
        std::array<int, kMaxCodeBits + 2> offset{};
        for (int bits = 1; bits <= kMaxCodeBits; ++bits)
            offset[bits + 1] = offset[bits] + count_[bits];
        for (int s = 0; s < kPrecodeSymbols; ++s) {
            if (lengths[s] != 0)
                symbols_[offset[lengths[s]]++] = static_cast<std::uint8_t>(s);
        }
    }

    bool decode(BitReader& in, int& symbol) const {
        int code = 0;
        int first = 0;
        int index = 0;
        for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
            std::uint32_t bit = 0;
            if (!in.read(1, bit))
                return false;
            code |= static_cast<int>(bit);
            if (code - first < count_[bits]) {
                symbol = symbols_[index + code - first];
                return true;
            }
            index += count_[bits];
            first = (first + count_[bits]) << 1;
            code <<= 1;
        }
        return false;
    }

  private:
    std::array<int, kMaxCodeBits + 1> count_{};
    std::array<std::uint8_t, kPrecodeSymbols> symbols_{};
};

// A dynamic block's header after its three type bits, checked as zlib checks it.
bool dynamic_header_acceptable(BitReader& in) {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!in.read(5, hlit) || !in.read(5, hdist) || !in.read(4, hclen))
        return false;
    const int lit_count = static_cast<int>(hlit) + 257;
    const int dist_count = static_cast<int>(hdist) + 1;
    if (lit_count > kMaxLitLen || dist_count > kMaxDist)
        return false;
    std::array<std::uint8_t, kPrecodeSymbols> pre{};
    for (std::uint32_t i = 0; i < hclen + 4; ++i) {
        std::uint32_t l = 0;
        if (!in.read(3, l))
            return false;
        pre[kPrecodeOrder[i]] = static_cast<std::uint8_t>(l);
    }
    if (!lengths_acceptable(pre, true))
        return false;
    const PrecodeDecoder precode(pre);
    std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths{};
    const int total = lit_count + dist_count;
    int have = 0;
    while (have < total) {
        int symbol = 0;
        if (!precode.decode(in, symbol))
            return false;
        if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        std::uint32_t times = 0;
        if (symbol == 16) {
            if (have == 0 || !in.read(2, times))
                return false;
            repeated = lengths[have - 1];
            times += 3;
        } else if (symbol == 17) {
            if (!in.read(3, times))
                return false;
            times += 3;
        } else {
            if (!in.read(7, times))
                return false;
            times += 11;
        }
        if (have + static_cast<int>(times) > total)
            return false;
        std::fill_n(lengths.begin() + have, times, repeated);
        have += static_cast<int>(times);
    }
    const auto lit = std::span(lengths).first(lit_count);
    const auto dist = std::span(lengths).subspan(lit_count, dist_count);
    return lit[256] != 0 && lengths_acceptable(lit, false) && lengths_acceptable(dist, false);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

StrictInflater::StrictInflater() : state_(std::make_unique<inflate_state>()) {}
StrictInflater::~StrictInflater() = default;
StrictInflater::StrictInflater(StrictInflater&&) noexcept = default;
StrictInflater& StrictInflater::operator=(StrictInflater&&) noexcept = default;

bool StrictInflater::inflate(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) {
    constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (stream.size() < 2 + 4 || stream.size() > kLimit || out.size() > kLimit)
        return false;
    // zlib header: deflate, a window of at most 32 KiB, check bits, no preset dictionary.
    const std::uint8_t cmf = stream[0];
    const std::uint8_t flg = stream[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
        return false;

    const std::span<const std::uint8_t> body = stream.subspan(2);
    inflate_state* st = state_.get();
    std::size_t bit = 0;
    std::size_t produced = 0;
    for (bool last = false; !last;) {
        BitReader header(body, bit);
        std::uint32_t final_flag = 0, type = 0;
        if (!header.read(1, final_flag) || !header.read(2, type) || type == 3)
            return false;
        if (type == 2 && !dynamic_header_acceptable(header))
            return false;
        last = final_flag != 0;

        // This block alone, marked final so that ISA-L stops at its end.
        isal_inflate_init(st);
        st->crc_flag = ISAL_DEFLATE;
        if (produced != 0) {
            const std::size_t history = std::min(produced, kWindow);
            if (isal_inflate_set_dict(st, out.data() + produced - history,
                                      static_cast<std::uint32_t>(history)) != ISAL_DECOMP_OK) {
                return false;
            }
        }
        const std::size_t byte = bit / 8;
        st->read_in = (body[byte] >> (bit % 8)) | 1u;
        st->read_in_length = static_cast<std::int32_t>(8 - bit % 8);
        st->next_in = const_cast<std::uint8_t*>(body.data() + byte + 1);
        st->avail_in = static_cast<std::uint32_t>(body.size() - byte - 1);
        st->next_out = out.data() + produced;
        st->avail_out = static_cast<std::uint32_t>(out.size() - produced);
        if (isal_inflate(st) != ISAL_DECOMP_OK || st->block_state != ISAL_BLOCK_FINISH)
            return false;
        produced += st->total_out;
        bit = static_cast<std::size_t>(st->next_in - body.data()) * 8 -
              static_cast<std::size_t>(st->read_in_length);
    }

    // Adler-32 at the next byte boundary, and the stream ends there.
    const std::size_t end = (bit + 7) / 8;
    if (produced != out.size() || body.size() != end + 4)
        return false;
    return libdeflate_adler32(1, out.data(), out.size()) == be32(body.data() + end);
}

}  // namespace cq
