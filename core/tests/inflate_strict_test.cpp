// The quick road's inflater against zlib, the general decoder's: the same verdict on every
// stream, and the same bytes when both accept.
#include "detector/inflate_strict.hpp"

#include "fakes/deflate_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace cq {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    bool ok = false;
    Bytes out;
};

// zlib as the general decoder uses it: the whole stream, exactly `size` bytes out.
Outcome zlib_inflate(const Bytes& stream, std::size_t size) {
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK)
        return {};
    Bytes out(size + 1);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
    inflateEnd(&z);
    out.resize(size);
    return {ok, std::move(out)};
}

// Streams an encoder could write are never declined: the verdict is always the inflater's own.
Outcome strict_inflate(StrictInflater& inflater, const Bytes& stream, std::size_t size) {
    Bytes out(size);
    const StrictInflater::Result result = inflater.inflate(stream, out);
    EXPECT_NE(result, StrictInflater::Result::declined);
    return {result == StrictInflater::Result::inflated, std::move(out)};
}

TEST(StrictInflate, EveryFormOfTheTableGetsZlibsVerdict) {
    constexpr std::size_t kSize = 49216;
    StrictInflater inflater;
    for (const auto& c : test::deflate_cases(kSize)) {
        const Outcome zlib = zlib_inflate(c.zlib, kSize);
        EXPECT_EQ(zlib.ok, c.zlib_accepts) << c.what;
        const Outcome strict = strict_inflate(inflater, c.zlib, kSize);
        EXPECT_EQ(strict.ok, zlib.ok) << c.what;
        if (strict.ok) {
            EXPECT_EQ(strict.out, Bytes(kSize, 0)) << c.what;
        }
    }
}

TEST(StrictInflate, TheStreamMustGiveExactlyTheBytesAndEndAtItsChecksum) {
    Bytes data(5000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 % 13);
    uLongf size = compressBound(data.size());
    Bytes good(size);
    ASSERT_EQ(compress2(good.data(), &size, data.data(), data.size(), 9), Z_OK);
    good.resize(size);
    struct Case {
        const char* what;
        Bytes stream;
        std::size_t out_size;
        bool ok;
    };
    auto with = [&](auto edit) {
        Bytes s = good;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"intact", good, data.size(), true},
        {"one byte fewer wanted", good, data.size() - 1, false},
        {"one byte more wanted", good, data.size() + 1, false},
        {"a byte after the checksum", with([](Bytes& s) { s.push_back(0); }), data.size(), false},
        {"checksum wrong", with([](Bytes& s) { s.back() ^= 1; }), data.size(), false},
        {"checksum cut", with([](Bytes& s) { s.pop_back(); }), data.size(), false},
        {"preset dictionary flag", with([](Bytes& s) { s[1] = 0xBB; }), data.size(), false},
        {"window over 32 KiB", with([](Bytes& s) { s[0] = 0x88; }), data.size(), false},
        {"header check bits", with([](Bytes& s) { s[1] ^= 1; }), data.size(), false},
        {"not deflate", with([](Bytes& s) { s[0] = 0x79; }), data.size(), false},
        {"empty", Bytes{}, 0, false},
    };
    StrictInflater inflater;
    for (const Case& c : cases) {
        EXPECT_EQ(strict_inflate(inflater, c.stream, c.out_size).ok, c.ok) << c.what;
        EXPECT_EQ(zlib_inflate(c.stream, c.out_size).ok, c.ok) << c.what;
    }
    const Outcome again = strict_inflate(inflater, good, data.size());
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.out, data);
}

// Streams zlib wrote (every level, memory level and strategy, small and large blocks, matches
// across blocks), most of them then damaged a little.
TEST(StrictInflate, RandomlyDamagedStreamsGetZlibsVerdict) {
    std::mt19937 rng(20261214);
    StrictInflater inflater;
    int accepted = 0;
    int declined = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::size_t size = i % 50 == 0 ? 40000 + rng() % 40000 : 50 + rng() % 3000;
        Bytes data(size);
        for (auto& b : data)
            b = rng() % 4 != 0 ? static_cast<std::uint8_t>('a' + rng() % 3)
                               : static_cast<std::uint8_t>(rng());
        z_stream z{};
        const int strategy = rng() % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY;
        const int level = static_cast<int>(rng() % 10);
        const int mem_level = 1 + static_cast<int>(rng() % 9);
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, mem_level, strategy), Z_OK);
        Bytes stream(deflateBound(&z, size));
        z.next_in = data.data();
        z.avail_in = static_cast<uInt>(size);
        z.next_out = stream.data();
        z.avail_out = static_cast<uInt>(stream.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        stream.resize(z.total_out);
        deflateEnd(&z);
        const bool damaged = i % 4 != 0;
        if (damaged) {
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < flips; ++k)
                stream[rng() % stream.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        const Outcome zlib = zlib_inflate(stream, size);
        Bytes out(size);
        const StrictInflater::Result result = inflater.inflate(stream, out);
        if (result == StrictInflater::Result::declined) {
            // Below zlib's usual memory level its blocks hold fewer symbols than ISA-L's
            // set-up of each is worth; larger ones are always the inflater's to judge.
            ASSERT_LT(mem_level, 8) << "stream " << i;
            ++declined;
            continue;
        }
        ASSERT_EQ(result == StrictInflater::Result::inflated, zlib.ok) << "stream " << i;
        if (zlib.ok) {
            ASSERT_EQ(out, zlib.out) << "stream " << i;
            ++accepted;
        }
    }
    // The undamaged quarter, and damage zlib does not notice, less the few streams of the
    // smallest blocks.
    EXPECT_GE(accepted, 1450);
    EXPECT_LE(declined, 50);
}

// Bytes an encoder would find matches in: runs of a few letters among noise.
Bytes compressible(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes data(size);
    for (auto& b : data)
        b = rng() % 4 != 0 ? static_cast<std::uint8_t>('a' + rng() % 3)
                           : static_cast<std::uint8_t>(rng());
    return data;
}

// Streams cut into thousands of small blocks: each block's set-up is charged to one budget,
// earned by the input read and the output written, and the stream is left to zlib as soon as
// a block would overspend it, wherever that block is and whatever its kind (a few of any kind
// are taken; many of any kind are not). Damage anywhere gets zlib's verdict, or is left to it.
TEST(StrictInflate, StreamsOfVerySmallBlocksGetZlibsVerdict) {
    using test::SmallBlock;
    using Result = StrictInflater::Result;
    const Bytes content = compressible(200000, 7);
    struct Case {
        const char* what;
        std::vector<SmallBlock> kinds;
        std::size_t small;
        std::size_t run;
        std::size_t lead;
        std::size_t tail;
        Result expected;
    };
    constexpr auto kTaken = Result::inflated;
    constexpr auto kLeft = Result::declined;
    const std::vector<SmallBlock> every = {SmallBlock::empty_stored, SmallBlock::stored_byte,
                                           SmallBlock::empty_fixed,  SmallBlock::fixed_byte,
                                           SmallBlock::dynamic_byte, SmallBlock::dynamic_long_byte};
    const Case cases[] = {
        {"empty stored blocks, a few", {SmallBlock::empty_stored}, 1000, 100, 0, 0, kTaken},
        {"empty stored blocks, many", {SmallBlock::empty_stored}, 30000, 1000, 0, 0, kLeft},
        {"stored blocks of one byte, a few", {SmallBlock::stored_byte}, 1000, 50, 0, 0, kTaken},
        {"stored blocks of one byte, many", {SmallBlock::stored_byte}, 20000, 500, 0, 0, kLeft},
        {"empty fixed blocks, a few", {SmallBlock::empty_fixed}, 4000, 500, 0, 0, kTaken},
        {"empty fixed blocks, many", {SmallBlock::empty_fixed}, 100000, 1000, 0, 0, kLeft},
        {"fixed blocks of one literal, a few", {SmallBlock::fixed_byte}, 300, 30, 0, 0, kTaken},
        {"fixed blocks of one literal, many", {SmallBlock::fixed_byte}, 5000, 1000, 0, 0, kLeft},
        {"dynamic blocks of one literal, a few", {SmallBlock::dynamic_byte}, 10, 1, 0, 0, kTaken},
        {"dynamic blocks of one literal, many", {SmallBlock::dynamic_byte}, 5000, 500, 0, 0, kLeft},
        {"one dynamic block of 13-bit literal codes first",
         {SmallBlock::dynamic_long_byte},
         0,
         1,
         1,
         0,
         kTaken},
        {"dynamic blocks of 13-bit literal codes first",
         {SmallBlock::dynamic_long_byte},
         0,
         1,
         20,
         0,
         kLeft},
        {"dynamic blocks of 13-bit literal codes, spread",
         {SmallBlock::dynamic_long_byte},
         2000,
         20,
         0,
         0,
         kLeft},
        {"a maximal dynamic header first", {SmallBlock::dynamic_maximal_byte}, 0, 1, 1, 0, kLeft},
        {"maximal dynamic headers, spread",
         {SmallBlock::dynamic_maximal_byte},
         500,
         5,
         0,
         0,
         kLeft},
        {"every kind in turn, a few", every, 12, 6, 0, 0, kTaken},
        {"every kind in turn, many", every, 5000, 50, 0, 0, kLeft},
        // Blocks within the budget all along, then more after the last output than it holds:
        // the stream is left to zlib only at its end.
        {"fixed blocks of one literal, spread", {SmallBlock::fixed_byte}, 200, 8, 0, 0, kTaken},
        {"the same, then many more at the end", {SmallBlock::fixed_byte}, 200, 8, 0, 3000, kLeft},
    };
    StrictInflater inflater;
    for (const Case& c : cases) {
        const Bytes stream =
            test::many_block_stream(content, c.kinds, c.small, c.run, c.lead, c.tail);
        ASSERT_TRUE(zlib_inflate(stream, content.size()).ok) << c.what;
        Bytes out(content.size());
        EXPECT_EQ(inflater.inflate(stream, out), c.expected) << c.what;
        if (c.expected == Result::inflated) {
            EXPECT_EQ(out, content) << c.what;
        }
        for (std::size_t k = 1; k <= 40; ++k) {
            Bytes damaged = stream;
            const std::size_t at = 2 + (damaged.size() - 6) * k / 41;
            damaged[at] ^= static_cast<std::uint8_t>(1u << (k % 8));
            const Outcome zlib = zlib_inflate(damaged, content.size());
            const Result result = inflater.inflate(damaged, out);
            if (result != Result::declined) {
                EXPECT_EQ(result == Result::inflated, zlib.ok) << c.what << ", byte " << at;
            }
            if (result == Result::inflated) {
                EXPECT_EQ(out, zlib.out) << c.what << ", byte " << at;
            }
        }
    }
}

// Matches reaching back over a thousand-odd small stored blocks, from blocks that stay within
// ISA-L's own buffer and from one that outgrows it: distances up to the whole output or 32 KiB
// are taken, one more is refused.
TEST(StrictInflate, DistancesReachBackOverSmallBlocks) {
    struct Case {
        const char* what;
        std::size_t small;   // bytes in stored blocks of 32 first
        std::size_t before;  // then bytes of one fixed block before the match
        int distance;
        bool accepts;
    };
    const Case cases[] = {
        {"32 KiB back, the block within the buffer", 40000, 0, 32768, true},
        {"32 KiB back, the block past the buffer", 40000, 30000, 32768, true},
        {"32 KiB back, after the buffer was refilled", 60000, 10000, 32768, true},
        {"32 KiB back, a long block after few small ones", 1000, 70000, 32768, true},
        {"back to the first byte", 20000, 0, 20001, true},
        {"one byte before the first", 20000, 0, 20002, false},
        {"one byte before the first, small blocks only", 3, 0, 5, false},
    };
    StrictInflater inflater;
    for (const Case& c : cases) {
        test::DeflateWriter w;
        Bytes content;
        for (std::size_t i = 0; i < c.small; i += 32) {
            const std::size_t n = std::min<std::size_t>(32, c.small - i);
            w.block(false, 0);
            w.align();
            w.bits(static_cast<std::uint32_t>(n), 16);
            w.bits(~static_cast<std::uint32_t>(n) & 0xFFFF, 16);
            for (std::size_t k = i; k < i + n; ++k) {
                const auto byte = static_cast<std::uint8_t>(k * 37 % 251);
                w.bits(byte, 8);
                content.push_back(byte);
            }
        }
        w.block(true, 1);
        w.fixed_symbol(0);
        content.push_back(0);
        if (c.before > 1) {
            w.fixed_zeros(c.before - 1);
            content.insert(content.end(), c.before - 1, 0);
        }
        w.fixed_match(258, c.distance);
        for (int i = 0; i < 258; ++i) {
            const std::size_t from = content.size() - static_cast<std::size_t>(c.distance);
            content.push_back(from < content.size() ? content[from] : 0);
        }
        w.fixed_symbol(256);
        const Bytes stream = test::zlib_wrap(w.finish(), content);
        const Outcome zlib = zlib_inflate(stream, content.size());
        EXPECT_EQ(zlib.ok, c.accepts) << c.what;
        const Outcome strict = strict_inflate(inflater, stream, content.size());
        EXPECT_EQ(strict.ok, c.accepts) << c.what;
        if (strict.ok) {
            EXPECT_EQ(strict.out, content) << c.what;
        }
    }
}

}  // namespace
}  // namespace cq
