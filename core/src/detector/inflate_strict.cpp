#include "detector/inflate_strict.hpp"

#include "detector/inflate_budget.hpp"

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

    // The next `count` bits (at most 24); those past the end of the data read as zeros.
    std::uint32_t peek(int count) const {
        const std::size_t byte = bit_ / 8;
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4 && byte + i < data_.size(); ++i)
            word |= std::uint32_t{data_[byte + i]} << (8 * i);
        return (word >> (bit_ % 8)) & ((1u << count) - 1);
    }

    bool skip(int count) {
        if (bit_ + static_cast<std::size_t>(count) > data_.size() * 8)
            return false;
        bit_ += static_cast<std::size_t>(count);
        return true;
    }

    bool read(int count, std::uint32_t& value) {
        value = peek(count);
        return skip(count);
    }

    std::size_t position() const { return bit_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t bit_;
};

// How many codes of each length a code has (index 0: unused symbols).
using LengthCounts = std::array<int, kMaxCodeBits + 1>;

// zlib's rule for a set of code lengths: never over-subscribed; incomplete only for a
// literal/length or distance code whose longest code is one bit (a single code, or none).
bool lengths_acceptable(const LengthCounts& count, bool precode) {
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

// The code-length code, at most 7 bits a code: one table look-up a symbol.
class PrecodeDecoder {
  public:
    static constexpr int kBits = 7;

    explicit PrecodeDecoder(std::span<const std::uint8_t, kPrecodeSymbols> lengths) {
        std::array<int, kBits + 1> count{};
        for (std::uint8_t l : lengths)
            ++count[l];
        count[0] = 0;
        std::array<std::uint32_t, kBits + 1> next{};
        for (int bits = 1; bits <= kBits; ++bits)
            next[bits] = (next[bits - 1] + static_cast<std::uint32_t>(count[bits - 1])) << 1;
        for (int s = 0; s < kPrecodeSymbols; ++s) {
            const int l = lengths[s];
            if (l == 0)
                continue;
            const std::uint32_t code = next[l]++;
            std::uint32_t reversed = 0;
            for (int i = 0; i < l; ++i)
                reversed |= ((code >> i) & 1u) << (l - 1 - i);
            for (std::uint32_t at = reversed; at < table_.size(); at += 1u << l)
                table_[at] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(l)};
        }
    }

    bool decode(BitReader& in, int& symbol) const {
        const Entry e = table_[in.peek(kBits)];
        symbol = e.symbol;
        return e.length != 0 && in.skip(e.length);
    }

  private:
    struct Entry {
        std::uint8_t symbol = 0;
        std::uint8_t length = 0;  // 0: no code starts with these bits
    };
    std::array<Entry, 1u << kBits> table_{};
};

// A dynamic block's header after its three type bits, checked as zlib checks it; `cost` is
// what setting the block up takes.
bool dynamic_header_acceptable(BitReader& in, std::uint64_t& cost) {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!in.read(5, hlit) || !in.read(5, hdist) || !in.read(4, hclen))
        return false;
    const int lit_count = static_cast<int>(hlit) + 257;
    const int dist_count = static_cast<int>(hdist) + 1;
    if (lit_count > kMaxLitLen || dist_count > kMaxDist)
        return false;
    std::array<std::uint8_t, kPrecodeSymbols> pre{};
    LengthCounts pre_count{};
    for (std::uint32_t i = 0; i < hclen + 4; ++i) {
        std::uint32_t l = 0;
        if (!in.read(3, l))
            return false;
        pre[kPrecodeOrder[i]] = static_cast<std::uint8_t>(l);
        ++pre_count[l];
    }
    if (!lengths_acceptable(pre_count, true))
        return false;
    const PrecodeDecoder precode(pre);
    // The lengths are counted run by run as they are spelled (a run may cross from the
    // literal/length code into the distance code), and kept for the cost of the tables.
    LengthCounts lit{}, dist{};
    std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths;
    const int total = lit_count + dist_count;
    int have = 0;
    int previous = -1;
    bool end_of_block = false;
    while (have < total) {
        int symbol = 0;
        if (!precode.decode(in, symbol))
            return false;
        int length = symbol;
        std::uint32_t times = 1;
        if (symbol == 16) {
            if (previous < 0 || !in.read(2, times))
                return false;
            length = previous;
            times += 3;
        } else if (symbol == 17) {
            if (!in.read(3, times))
                return false;
            length = 0;
            times += 3;
        } else if (symbol == 18) {
            if (!in.read(7, times))
                return false;
            length = 0;
            times += 11;
        }
        const int n = static_cast<int>(times);
        if (have + n > total)
            return false;
        const int in_lit = std::clamp(lit_count - have, 0, n);
        lit[length] += in_lit;
        dist[length] += n - in_lit;
        if (have <= 256 && 256 < have + n)
            end_of_block = length != 0;
        std::fill_n(lengths.begin() + have, n, static_cast<std::uint8_t>(length));
        have += n;
        previous = length;
    }
    if (!end_of_block || !lengths_acceptable(lit, false) || !lengths_acceptable(dist, false))
        return false;
    const std::span<const std::uint8_t> all(lengths.data(), static_cast<std::size_t>(total));
    cost = dynamic_block_cost(all.first(lit_count), all.subspan(lit_count));
    return true;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// ISA-L afresh, the output's last 32 KiB as its window.
bool restart(inflate_state* st, std::span<std::uint8_t> out, std::size_t produced) {
    isal_inflate_init(st);
    st->crc_flag = ISAL_DEFLATE;
    if (produced == 0)
        return true;
    const std::size_t history = std::min(produced, kWindow);
    return isal_inflate_set_dict(st, out.data() + produced - history,
                                 static_cast<std::uint32_t>(history)) == ISAL_DECOMP_OK;
}

// One block, its header at `bit`, marked final so that ISA-L stops at its end; ISA-L's own
// window carries on from the blocks before.
int inflate_block(inflate_state* st, std::span<const std::uint8_t> body, std::size_t bit,
                  std::span<std::uint8_t> out, std::size_t produced) {
    st->block_state = ISAL_BLOCK_NEW_HDR;
    st->bfinal = 0;
    const std::size_t byte = bit / 8;
    st->read_in = (body[byte] >> (bit % 8)) | 1u;
    st->read_in_length = static_cast<std::int32_t>(8 - bit % 8);
    st->next_in = const_cast<std::uint8_t*>(body.data() + byte + 1);
    st->avail_in = static_cast<std::uint32_t>(body.size() - byte - 1);
    st->next_out = out.data() + produced;
    st->avail_out = static_cast<std::uint32_t>(out.size() - produced);
    const int rc = isal_inflate(st);
    return rc == ISAL_DECOMP_OK && st->block_state != ISAL_BLOCK_FINISH ? ISAL_INVALID_BLOCK : rc;
}

}  // namespace

StrictInflater::StrictInflater() : state_(std::make_unique<inflate_state>()) {}
StrictInflater::~StrictInflater() = default;
StrictInflater::StrictInflater(StrictInflater&&) noexcept = default;
StrictInflater& StrictInflater::operator=(StrictInflater&&) noexcept = default;

StrictInflater::Result StrictInflater::inflate(std::span<const std::uint8_t> stream,
                                               std::span<std::uint8_t> out) {
    constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (stream.size() < 2 + 4 || stream.size() > kLimit || out.size() > kLimit)
        return Result::refused;
    // zlib header: deflate, a window of at most 32 KiB, check bits, no preset dictionary.
    const std::uint8_t cmf = stream[0];
    const std::uint8_t flg = stream[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
        return Result::refused;

    // ISA-L inflates into its own 64 KiB buffer, which keeps the window between blocks, until
    // a block fills it; it then writes straight into `out`, taking as window only what that
    // call wrote there. The buffer is refilled with the output's last 32 KiB when it holds more
    // than 48 KiB (a block that filled it leaves it full), so that copying the window costs at
    // most two bytes per byte of output whatever the blocks' sizes.
    constexpr std::int32_t kRefillAbove = 48 * 1024;
    // Every block's set-up is charged to one budget, earned by the input read and the output
    // written so far; the stream goes to zlib as soon as a block would overspend it.
    InflateBudget budget;
    const std::span<const std::uint8_t> body = stream.subspan(2);
    inflate_state* st = state_.get();
    if (!restart(st, out, 0))
        return Result::refused;
    std::size_t bit = 0;
    std::size_t produced = 0;
    for (bool last = false; !last;) {
        BitReader header(body, bit);
        std::uint32_t final_flag = 0, type = 0;
        if (!header.read(1, final_flag) || !header.read(2, type) || type == 3)
            return Result::refused;
        last = final_flag != 0;
        const bool stored = type == 0;
        std::uint64_t cost = stored ? kStoredBlockCost : kFixedBlockCost;
        if (type == 2 && !dynamic_header_acceptable(header, cost))
            return Result::refused;
        if (type == 1 && header.peek(7) == 0) {
            // A fixed block that only ends, as a partial flush writes: nothing to inflate.
            if (!header.skip(7))
                return Result::refused;
            budget.earn_input(header.position() - bit, false);
            if (!budget.take(kEmptyFixedBlockCost))
                return Result::declined;
            bit = header.position();
            continue;
        }
        budget.earn_input(header.position() - bit, stored);
        if (!budget.take(cost))
            return Result::declined;
        const std::size_t body_bit = header.position();
        const std::size_t produced_before = produced;

        if (st->tmp_out_valid > kRefillAbove && !restart(st, out, produced))
            return Result::refused;
        const std::int32_t held = st->tmp_out_valid;
        int rc = inflate_block(st, body, bit, out, produced);
        if (rc == ISAL_INVALID_LOOKBACK && held > static_cast<std::int32_t>(kWindow)) {
            // The block outgrew ISA-L's buffer with less than a window of room left in it: its
            // distances are checked again against the whole window.
            if (!restart(st, out, produced))
                return Result::refused;
            rc = inflate_block(st, body, bit, out, produced);
        }
        if (rc != ISAL_DECOMP_OK)
            return Result::refused;
        produced = static_cast<std::size_t>(st->next_out - out.data());
        bit = static_cast<std::size_t>(st->next_in - body.data()) * 8 -
              static_cast<std::size_t>(st->read_in_length);
        budget.earn_input(bit > body_bit ? bit - body_bit : 0, stored);
        budget.earn_output(produced - produced_before);
    }

    // Adler-32 at the next byte boundary, and the stream ends there.
    const std::size_t end = (bit + 7) / 8;
    if (produced != out.size() || body.size() != end + 4)
        return Result::refused;
    return libdeflate_adler32(1, out.data(), out.size()) == be32(body.data() + end)
               ? Result::inflated
               : Result::refused;
}

}  // namespace cq
