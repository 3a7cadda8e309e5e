// The quick road's inflater against zlib, the general decoder's: the same verdict on every
// stream, and the same bytes when both accept.
#include "detector/inflate_strict.hpp"

#include "fakes/deflate_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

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

Outcome strict_inflate(StrictInflater& inflater, const Bytes& stream, std::size_t size) {
    Bytes out(size);
    const bool ok = inflater.inflate(stream, out);
    return {ok, std::move(out)};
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

// Streams zlib wrote (every level and strategy, small and large blocks, matches across
// blocks), most of them then damaged a little.
TEST(StrictInflate, RandomlyDamagedStreamsGetZlibsVerdict) {
    std::mt19937 rng(20261214);
    StrictInflater inflater;
    int accepted = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::size_t size = i % 50 == 0 ? 40000 + rng() % 40000 : 50 + rng() % 3000;
        Bytes data(size);
        for (auto& b : data)
            b = rng() % 4 != 0 ? static_cast<std::uint8_t>('a' + rng() % 3)
                               : static_cast<std::uint8_t>(rng());
        z_stream z{};
        const int strategy = rng() % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY;
        ASSERT_EQ(deflateInit2(&z, static_cast<int>(rng() % 10), Z_DEFLATED, 15,
                               1 + static_cast<int>(rng() % 9), strategy),
                  Z_OK);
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
        const Outcome strict = strict_inflate(inflater, stream, size);
        ASSERT_EQ(strict.ok, zlib.ok) << "stream " << i;
        if (strict.ok) {
            ASSERT_EQ(strict.out, zlib.out) << "stream " << i;
            ++accepted;
        }
    }
    EXPECT_GE(accepted, 1500);  // the undamaged quarter, and damage zlib does not notice
}

}  // namespace
}  // namespace cq
