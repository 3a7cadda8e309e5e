/*
 * Builds raw DEFLATE bit streams by hand, wrapped as zlib data, to test a decoder on valid and
 * deliberately malformed input. DeflateWriter packs fields into bytes lowest bit first and Huffman
 * codes top bit first, with helpers for block headers, the fixed code and dynamic code headers;
 * finish pads the last byte. deflate_cases produces streams that decode to a given number of
 * zeros, each marked with whether a decoder should accept it. many_block_stream interleaves zlib's
 * own flushed output for pieces of the content with runs of tiny hand-built blocks and closes with
 * an empty final stored block.
 */
#include "fakes/deflate_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

namespace cq::test {
namespace {

// These are the standard DEFLATE tables. They give the base length and extra-bit count for length
// symbols 257 to 285 and the base distance for distance symbols 0 to 29. The last one is the order
// in which a dynamic header lists the 19 code-length code lengths.
constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 19> kPrecodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

// Appends the low count bits of value, lowest first, into acc_; used_ counts the bits held, and
// each full byte goes to out_. Example: bits(5, 3) then bits(1, 5) yields the byte 0x0D.
void DeflateWriter::bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        acc_ |= ((value >> i) & 1u) << used_;
        if (++used_ == 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_));
            acc_ = 0;
            used_ = 0;
        }
    }
}

// Huffman codes go out from their top bit down, one bit per call, so the decoder meets a code's
// first bit first: code(0b110, 3) writes 1, 1, 0.
void DeflateWriter::code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i)
        bits((code >> i) & 1u, 1);
}

void DeflateWriter::block(bool final, int type) {
    bits(final ? 1 : 0, 1);
    bits(static_cast<std::uint32_t>(type), 2);
}

// Fixed code: symbols 0 to 143 get 8 bits from 0x30, 144 to 255 get 9 bits from 0x190, 256 to 279
// get 7 bits from 0, and 280 to 287 get 8 bits from 0xC0. Symbols 286 and 287 still get codes,
// which the cases below use for refused streams.
void DeflateWriter::fixed_symbol(int s) {
    if (s < 144)
        code(static_cast<std::uint32_t>(0x30 + s), 8);
    else if (s < 256)
        code(static_cast<std::uint32_t>(0x190 + s - 144), 9);
    else if (s < 280)
        code(static_cast<std::uint32_t>(s - 256), 7);
    else
        code(static_cast<std::uint32_t>(0xC0 + s - 280), 8);
}

// Writes n zero bytes in a fixed block as matches with distance symbol 0, which is distance 1, so
// the byte before them must already be a zero. Runs shorter than 3 become literal zeros.
void DeflateWriter::fixed_zeros(std::size_t n) {
    while (n > 0) {
        if (n < 3) {
            fixed_symbol(0);
            --n;
            continue;
        }
        std::size_t len = std::min<std::size_t>(n, 258);
        // Leaving 1 or 2 bytes would force literals, so the match is shortened by 3 and the rest
        // stays a match. For example, n = 259 gives a match of 255, then one of 4.
        if (n - len == 1 || n - len == 2)
            len -= 3;
        // Picks the highest slot whose base fits. Length 258 is slot 28 with no extra bits; length
        // 257 is slot 27 (base 227), with 5 extra bits holding 30.
        int slot = 28;
        while (kLengthBase[slot] > static_cast<int>(len))
            --slot;
        fixed_symbol(257 + slot);
        bits(static_cast<std::uint32_t>(len - kLengthBase[slot]), kLengthExtra[slot]);
        fixed_distance(0);
        n -= len;
    }
}

// Uses the same slot search for the length, then again for the distance.
void DeflateWriter::fixed_match(int length, int distance) {
    int slot = 28;
    while (kLengthBase[slot] > length)
        --slot;
    fixed_symbol(257 + slot);
    bits(static_cast<std::uint32_t>(length - kLengthBase[slot]), kLengthExtra[slot]);
    int d = 29;
    while (kDistanceBase[d] > distance)
        --d;
    fixed_distance(d);
    // Distance symbol d carries no extra bits below 4 and d/2 - 1 from there. So distance 5 is
    // symbol 4 with one extra bit of 0, and distance 24577 is symbol 29 with 13 extra bits.
    bits(static_cast<std::uint32_t>(distance - kDistanceBase[d]), d < 4 ? 0 : d / 2 - 1);
}

// Writes the literal/length count less 257 and the distance count less 1 in 5 bits each. Then it
// writes all 19 code-length code lengths, 3 bits each, in kPrecodeOrder, and finally the spelled
// sequence, coded with the code built from precode. Nothing checks the counts or codes, so 288 or
// 32 still fit in their 5 bits.
void DeflateWriter::dynamic_header(std::size_t litlen_count, std::size_t dist_count,
                                   std::span<const std::uint8_t> precode,
                                   std::span<const std::pair<int, std::uint32_t>> spelled) {
    bits(static_cast<std::uint32_t>(litlen_count - 257), 5);
    bits(static_cast<std::uint32_t>(dist_count - 1), 5);
    bits(19 - 4, 4);
    for (int symbol : kPrecodeOrder)
        bits(precode[symbol], 3);
    const auto codes = canonical_codes(precode);
    for (auto [symbol, extra] : spelled) {
        code(codes[symbol], precode[symbol]);
        // Only the repeat symbols carry their extra value, in 2, 3 or 7 bits; any extra given with
        // another symbol is not written.
        if (symbol == 16)
            bits(extra, 2);
        else if (symbol == 17)
            bits(extra, 3);
        else if (symbol == 18)
            bits(extra, 7);
    }
}

void DeflateWriter::dynamic_header(std::span<const std::uint8_t> litlen,
                                   std::span<const std::uint8_t> dist) {
    // Gives 4-bit codes to lengths 0 to 15 and none to the repeat symbols. Sixteen 4-bit codes
    // make a complete code, and each length is spelled alone, so lengths must not exceed 15.
    std::array<std::uint8_t, 19> precode{};
    std::fill_n(precode.begin(), 16, 4);
    std::vector<std::pair<int, std::uint32_t>> spelled;
    for (std::uint8_t l : litlen)
        spelled.emplace_back(l, 0);
    for (std::uint8_t l : dist)
        spelled.emplace_back(l, 0);
    dynamic_header(litlen.size(), dist.size(), precode, spelled);
}

void DeflateWriter::align() {
    // Pads the partial byte with zero bits; stored-block length fields and the end of the data
    // both need a byte boundary.
    if (used_ > 0)
        out_.push_back(static_cast<std::uint8_t>(acc_));
    acc_ = 0;
    used_ = 0;
}

std::vector<std::uint8_t> DeflateWriter::finish() {
    // The buffer is moved out, so finish belongs at the very end of a writer's use.
    align();
    return std::move(out_);
}

// Codes of each length are consecutive in symbol order and start where the shorter lengths left
// off; lengths {1, 2, 2} give 0, 10 and 11. Nothing checks completeness, which lets the cases
// build incomplete or over-subscribed codes.
std::vector<std::uint32_t> canonical_codes(std::span<const std::uint8_t> lengths) {
    std::array<std::uint32_t, 17> count{};
    for (std::uint8_t l : lengths)
        ++count[l];
    // Unused symbols of length 0 must not take room ahead of the 1-bit codes.
    count[0] = 0;
    std::array<std::uint32_t, 17> next{};
    std::uint32_t c = 0;
    for (int bits = 1; bits <= 16; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] != 0)
            codes[i] = next[lengths[i]]++;
    }
    return codes;
}

std::vector<std::uint8_t> zlib_wrap(std::span<const std::uint8_t> deflate,
                                    std::span<const std::uint8_t> content) {
    // The output is a 2-byte header, the raw deflate data, then the Adler-32 of the uncompressed
    // content, seeded with 1 and stored top byte first.
    std::vector<std::uint8_t> out;
    out.reserve(deflate.size() + 6);
    out.push_back(0x78);  // deflate, 32 KiB window
    out.push_back(0x9C);
    out.insert(out.end(), deflate.begin(), deflate.end());
    const std::uint32_t adler = libdeflate_adler32(1, content.data(), content.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

// Every case carries the checksum of size zeros, so a decoder that accepts it must produce exactly
// those; tail must not exceed size.
std::vector<DeflateCase> deflate_cases(std::size_t size) {
    const std::vector<std::uint8_t> zeros(size, 0);
    std::vector<DeflateCase> cases;
    // `tail` zero bytes come from the last block, which `last` writes whole; a fixed block of
    // zeros gives the rest before it.
    auto add = [&](std::string what, bool accepts, std::size_t tail,
                   const std::function<void(DeflateWriter&)>& last) {
        DeflateWriter w;
        // The head opens with a literal zero so that fixed_zeros has a zero at distance 1 to copy.
        // Its zeros also serve as history for matches in the last block.
        const std::size_t head = size - tail;
        if (head > 0) {
            w.block(false, 1);
            w.fixed_symbol(0);
            w.fixed_zeros(head - 1);
            w.fixed_symbol(256);
        }
        last(w);
        cases.push_back({std::move(what), zlib_wrap(w.finish(), zeros), accepts});
    };
    // A dynamic block of ten zero literals: literal 0 has a 1-bit code, end and length 3 two
    // bits each; `dist` gives the distance code's lengths.
    auto dynamic_tens = [&](std::string what, bool accepts, std::size_t litlen_count,
                            std::vector<std::uint8_t> dist, bool with_match) {
        add(std::move(what), accepts, with_match ? 13 : 10, [=](DeflateWriter& w) {
            std::vector<std::uint8_t> lit(litlen_count, 0);
            // Literal 0 at 1 bit plus 256 and 257 at 2 bits make a complete code, canonically 0,
            // 10 and 11. For that, litlen_count must be at least 258.
            lit[0] = 1;
            lit[256] = 2;
            lit[257] = 2;
            const auto lc = canonical_codes(lit);
            const auto dc = canonical_codes(dist);
            w.block(true, 2);
            w.dynamic_header(lit, dist);
            for (int i = 0; i < 10; ++i)
                w.code(lc[0], 1);
            // Length symbol 257 copies 3 bytes at distance 1, which is why the tail grows from 10
            // to 13.
            if (with_match) {
                w.code(lc[257], 2);
                w.code(dc[0], dist[0]);
            }
            w.code(lc[256], 2);
        });
    };
    // A dynamic block of ten zero literals with the code lengths given as they are spelled.
    auto spelled_tens = [&](std::string what, std::vector<std::uint8_t> precode,
                            std::vector<std::pair<int, std::uint32_t>> spelled,
                            std::vector<std::uint8_t> lit) {
        add(std::move(what), false, 10, [=](DeflateWriter& w) {
            w.block(true, 2);
            w.dynamic_header(lit.size(), 1, precode, spelled);
            const auto lc = canonical_codes(lit);
            for (int i = 0; i < 10; ++i)
                w.code(lc[0], lit[0]);
            w.code(lc[256], lit[256]);
        });
    };

    // A non-final stored block of 20 zeros, its length followed by the complement, then a final
    // fixed block whose 20 zeros copy from it, for 40 bytes in all.
    add("all valid: stored, fixed and dynamic blocks", true, 40, [](DeflateWriter& w) {
        w.block(false, 0);
        w.align();
        w.bits(20, 16);
        w.bits(~20u & 0xFFFF, 16);
        for (int i = 0; i < 20; ++i)
            w.bits(0, 8);
        w.block(true, 1);
        w.fixed_zeros(20);
        w.fixed_symbol(256);
    });
    // Symbols 286 and 287 have fixed codes but no length; 285 is length 258 with no extra bits and
    // is accepted.
    for (int symbol : {286, 287}) {
        add("fixed block, length symbol " + std::to_string(symbol), false, 258,
            [=](DeflateWriter& w) {
                w.block(true, 1);
                w.fixed_symbol(symbol);
                w.fixed_distance(0);
                w.fixed_symbol(256);
            });
    }
    add("fixed block, length symbol 285", true, 258, [](DeflateWriter& w) {
        w.block(true, 1);
        w.fixed_symbol(285);
        w.fixed_distance(0);
        w.fixed_symbol(256);
    });
    // Distance symbols 30 and 31 are refused. Symbol 29 is accepted, but it reaches 24577 bytes
    // back, so it needs that much history from the head.
    for (int symbol : {30, 31}) {
        add("fixed block, distance symbol " + std::to_string(symbol), false, 3,
            [=](DeflateWriter& w) {
                w.block(true, 1);
                w.fixed_symbol(257);
                w.fixed_distance(symbol);
                w.bits(0, 14);
                w.fixed_symbol(256);
            });
    }
    add("fixed block, distance symbol 29", true, 3, [](DeflateWriter& w) {
        w.block(true, 1);
        w.fixed_symbol(257);
        w.fixed_distance(29);
        w.bits(0, 13);
        w.fixed_symbol(256);
    });
    // Declared counts above 286 or 30 are refused, even though every extra code has length 0.
    for (std::size_t litlen : {286, 287, 288}) {
        for (std::size_t dist : {30, 31, 32}) {
            std::vector<std::uint8_t> lengths(dist, 0);
            lengths[0] = lengths[1] = 1;
            dynamic_tens("dynamic block, " + std::to_string(litlen) + " literal/length and " +
                             std::to_string(dist) + " distance codes",
                         litlen <= 286 && dist <= 30, litlen, lengths, false);
        }
    }
    // A lone distance code of length 0 is accepted when no match uses it, and so is one 1-bit
    // code. Two 2-bit codes leave half the space unused and three 1-bit codes overfill it, so both
    // are refused.
    dynamic_tens("no distance code at all", true, 257 + 1, {0}, false);
    dynamic_tens("one distance code of one bit, used", true, 258, {1}, true);
    dynamic_tens("incomplete distance code", false, 258, {2, 2}, true);
    dynamic_tens("over-subscribed distance code", false, 258, {1, 1, 1}, true);
    // Literal 0 and end of block at 2 bits each fill only half the code space. Each 18 repeats 11
    // plus its extra value, 138 and 117 here.
    spelled_tens(
        "incomplete literal/length code",
        [] {
            std::vector<std::uint8_t> p(19, 0);
            std::fill_n(p.begin(), 16, 4);
            return p;
        }(),
        [] {
            // literal 0, 255 zeros, end of block; one distance code of length 0
            return std::vector<std::pair<int, std::uint32_t>>{
                {2, 0}, {18, 127}, {18, 106}, {2, 0}, {0, 0}};
        }(),
        [] {
            std::vector<std::uint8_t> lit(257, 0);
            lit[0] = lit[256] = 2;
            return lit;
        }());
    auto precode_case = [&](std::string what, std::vector<std::uint8_t> precode) {
        // Literal 0 and end of block of one bit each, spelled with symbols 1 and 0 only.
        std::vector<std::pair<int, std::uint32_t>> s = {{1, 0}};
        for (int i = 1; i < 256; ++i)
            s.emplace_back(0, 0);
        s.emplace_back(1, 0);
        s.emplace_back(0, 0);  // the one distance code
        std::vector<std::uint8_t> lit(257, 0);
        lit[0] = lit[256] = 1;
        spelled_tens(std::move(what), std::move(precode), std::move(s), lit);
    };
    // Each precode is refused for a different reason. Lengths 1, 2 and 3 leave an eighth of the
    // space unused, a lone 1-bit code is incomplete, and three 1-bit codes overfill.
    precode_case("incomplete code-length code", [] {
        std::vector<std::uint8_t> p(19, 0);
        p[0] = 1;
        p[1] = 2;
        p[2] = 3;
        return p;
    }());
    precode_case("code-length code of one symbol", [] {
        std::vector<std::uint8_t> p(19, 0);
        p[0] = 1;
        return p;
    }());
    precode_case("over-subscribed code-length code", [] {
        std::vector<std::uint8_t> p(19, 0);
        p[0] = p[1] = p[2] = 1;
        return p;
    }());
    // The code-length code is complete, with 4 bits for symbols 0 to 13, 16 and 18. The opening 16
    // asks to repeat a previous length when there is none.
    spelled_tens(
        "repeat of a length before any length",
        [] {
            std::vector<std::uint8_t> p(19, 0);
            std::fill_n(p.begin(), 16, 4);
            p[16] = p[18] = 4;
            p[14] = p[15] = 0;
            return p;
        }(),
        {{16, 0}, {18, 127}, {18, 107}, {1, 0}, {0, 0}},
        [] {
            std::vector<std::uint8_t> lit(257, 0);
            lit[0] = lit[256] = 1;
            return lit;
        }());
    // Again a complete 4-bit code-length code, this time with 17 and 18. The first length and two
    // 138-zero runs already reach 277 entries against the 258 declared.
    spelled_tens(
        "repeat past the last length",
        [] {
            std::vector<std::uint8_t> p(19, 0);
            std::fill_n(p.begin(), 16, 4);
            p[17] = p[18] = 4;
            p[14] = p[15] = 0;
            return p;
        }(),
        {{1, 0}, {18, 127}, {18, 127}, {1, 0}, {18, 0}},
        [] {
            std::vector<std::uint8_t> lit(257, 0);
            lit[0] = lit[256] = 1;
            return lit;
        }());
    // End of block has length 0, so the ten literals (code 0) run on with nothing to close the
    // block.
    add("no end-of-block code", false, 10, [](DeflateWriter& w) {
        std::vector<std::uint8_t> lit(258, 0);
        lit[0] = lit[257] = 1;
        const std::uint8_t dist[1] = {1};
        w.block(true, 2);
        w.dynamic_header(lit, dist);
        for (int i = 0; i < 10; ++i)
            w.code(0, 1);
    });
    // The second length field must be the complement of the first; here it complements 6 while the
    // first says 5.
    add("stored block lengths that disagree", false, 5, [](DeflateWriter& w) {
        w.block(true, 0);
        w.align();
        w.bits(5, 16);
        w.bits(~6u & 0xFFFF, 16);
        for (int i = 0; i < 5; ++i)
            w.bits(0, 8);
    });
    add("block type 3", false, 10, [](DeflateWriter& w) {
        w.block(true, 3);
        w.fixed_zeros(10);
    });
    // With tail equal to size there is no head, so only the literal precedes the match. One
    // literal, 3 copied bytes and size - 4 zeros make size bytes.
    add("distance beyond the start", false, size, [&](DeflateWriter& w) {
        w.block(true, 1);
        w.fixed_symbol(0);
        w.fixed_symbol(257);
        w.fixed_distance(1);  // distance 2 with one byte written
        w.fixed_zeros(size - 4);
        w.fixed_symbol(256);
    });
    return cases;
}

namespace {

// zlib's own output for each piece, flushed to a byte boundary with its history dropped, so
// that anything may be put between pieces.
class PieceCompressor {
  public:
    // Raw deflate (negative window bits, so no zlib header or check value) at level 6; deflateEnd
    // runs in the destructor.
    PieceCompressor() {
        if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~PieceCompressor() { deflateEnd(&z_); }
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    void add(std::span<const std::uint8_t> piece, std::vector<std::uint8_t>& out) {
        z_.next_in = const_cast<Bytef*>(piece.data());
        z_.avail_in = static_cast<uInt>(piece.size());
        std::array<std::uint8_t, 16384> buf{};
        // Z_FULL_FLUSH byte-aligns the output and clears the history, so later data never refers
        // back across hand-made blocks. The stream is never finished. The loop repeats while zlib
        // fills the whole buffer, since more output may be pending.
        do {
            z_.next_out = buf.data();
            z_.avail_out = static_cast<uInt>(buf.size());
            if (deflate(&z_, Z_FULL_FLUSH) == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z_.avail_out));
        } while (z_.avail_out == 0);
    }

  private:
    z_stream z_{};
};

// A length-0 stored block: header, byte boundary, then 0 and its complement. It ends aligned and
// adds no content.
void empty_stored(DeflateWriter& w, bool final) {
    w.block(final, 0);
    w.align();
    w.bits(0, 16);
    w.bits(0xFFFF, 16);
}

// Literal `byte` and the end of block with one-bit codes, no distance code; the lengths are
// spelled with a complete code-length code of zeros (1 bit), ones and long zero runs (2 bits).
void dynamic_byte(DeflateWriter& w, std::uint8_t byte) {
    // Symbol 0 at 1 bit and symbols 1 and 18 at 2 bits form a complete code, canonically 0, 10 and
    // 11.
    std::array<std::uint8_t, 19> precode{};
    precode[0] = 1;
    precode[1] = 2;
    precode[18] = 2;
    std::vector<std::pair<int, std::uint32_t>> spelled;
    // Runs of 11 or more zeros use symbol 18, at most 138 per run with extra n - 11; the rest
    // become single zeros. Byte 200 gives runs of 138 and 62; byte 140 gives 138 and two single
    // zeros.
    auto zeros = [&](std::size_t n) {
        for (; n >= 11; n -= std::min<std::size_t>(n, 138))
            spelled.emplace_back(18,
                                 static_cast<std::uint32_t>(std::min<std::size_t>(n, 138) - 11));
        spelled.insert(spelled.end(), n, {0, 0});
    };
    zeros(byte);
    spelled.emplace_back(1, 0);
    zeros(255 - byte);
    spelled.emplace_back(1, 0);  // end of block
    spelled.emplace_back(0, 0);  // the one distance code, unused
    w.block(false, 2);
    w.dynamic_header(257, 1, precode, spelled);
    w.code(0, 1);  // the literal's code; the end of block's is 1
    w.code(1, 1);
}

// Literal `byte` in a dynamic block over the code lengths `litlen` and `dist`, then its end;
// `maximal` spells every length alone in 7 bits, otherwise in 4.
void dynamic_literal(DeflateWriter& w, std::span<const std::uint8_t> litlen,
                     std::span<const std::uint8_t> dist, std::uint8_t byte, bool maximal) {
    w.block(false, 2);
    if (maximal) {
        // Codes of 1, 2 and 3 bits for the repeat symbols, which are not used, and 7 bits for
        // each of the sixteen lengths.
        std::array<std::uint8_t, 19> precode{};
        // Sixteen 7-bit codes take an eighth of the space and the repeat symbols the rest, so the
        // code is complete while each length costs the most bits.
        std::fill_n(precode.begin(), 16, 7);
        precode[16] = 1;
        precode[17] = 2;
        precode[18] = 3;
        std::vector<std::pair<int, std::uint32_t>> spelled;
        for (std::uint8_t l : litlen)
            spelled.emplace_back(l, 0);
        for (std::uint8_t l : dist)
            spelled.emplace_back(l, 0);
        w.dynamic_header(litlen.size(), dist.size(), precode, spelled);
    } else {
        w.dynamic_header(litlen, dist);
    }
    const auto codes = canonical_codes(litlen);
    w.code(codes[byte], litlen[byte]);
    w.code(codes[256], litlen[256]);
}

// The end of block in 1 bit, four length codes in 2 to 5, every literal in 13.
const std::vector<std::uint8_t>& long_literal_lengths() {
    static const std::vector<std::uint8_t> lengths = [] {
        // The 1- to 5-bit codes fill 31/32 of the space, and 256 literals at 13 bits fill the last
        // 1/32.
        std::vector<std::uint8_t> l(261, 13);
        l[256] = 1;
        l[257] = 2;
        l[258] = 3;
        l[259] = 4;
        l[260] = 5;
        return l;
    }();
    return lengths;
}

// As many literal/length codes longer than 12 bits (with their extra bits) as a complete code
// allows, in pairs: the end of block in 1 bit, five literals in 2 to 12, the other literals in
// 13, each length code in 13 with its extra bits. Distances: 1 to 9 bits, then 11 to 15.
const std::vector<std::uint8_t>& maximal_literal_lengths() {
    static const std::vector<std::uint8_t> lengths = [] {
        constexpr int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        // In units of 2^-13, the codes of 1 to 4 bits take 7680 and the two 12-bit literals 4. The
        // 251 other literals take 251, and the length codes, each worth 2 to the power of its
        // extra bits, take 257: exactly 8192.
        std::vector<std::uint8_t> l(286, 13);
        l[256] = 1;
        l[0] = 2;
        l[1] = 3;
        l[2] = 4;
        l[3] = 12;
        l[4] = 12;
        for (int s = 257; s < 286; ++s)
            l[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(13 - kExtra[s - 257]);
        return l;
    }();
    return lengths;
}

const std::vector<std::uint8_t>& maximal_distance_lengths() {
    // Complete in units of 2^-15: lengths 1 to 9 give 32704. Then the 11-bit code, the two 12-bit
    // and the four 13-bit codes add 16 each, the two 14-bit codes 4, and the twelve 15-bit codes
    // 12.
    static const std::vector<std::uint8_t> lengths = {1,  2,  3,  4,  5,  6,  7,  8,  9,  11,
                                                      12, 12, 13, 13, 13, 13, 14, 14, 15, 15,
                                                      15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
    return lengths;
}

}  // namespace

// Writes lead small blocks, then small more in groups of run, each group after a zlib piece. A
// last piece and tail small blocks follow, and kinds repeat in order, so the list must not be
// empty. Content is consumed strictly in order through at, so pieces and one-byte blocks together
// reproduce it.
std::vector<std::uint8_t> many_block_stream(std::span<const std::uint8_t> content,
                                            std::span<const SmallBlock> kinds, std::size_t small,
                                            std::size_t run, std::size_t lead, std::size_t tail) {
    auto carries = [](SmallBlock k) {
        return k != SmallBlock::empty_stored && k != SmallBlock::empty_fixed;
    };
    const std::size_t total = lead + small + tail;
    std::size_t carried = 0;
    for (std::size_t i = 0; i < total; ++i)
        carried += carries(kinds[i % kinds.size()]) ? 1 : 0;
    // Pieces split what the blocks do not carry. With 101 bytes, 10 carried, small 6 and run 4
    // there are 2 runs, pieces of 30 and a last piece of 31. The check keeps every piece at least
    // one byte.
    const std::size_t runs = (small + run - 1) / run;
    if (content.size() < carried + runs + 1)
        throw std::runtime_error("content too short for its blocks");
    const std::size_t piece = (content.size() - carried) / (runs + 1);
    const std::size_t last_piece = content.size() - carried - piece * runs;

    std::vector<std::uint8_t> deflate;
    std::size_t at = 0;
    std::size_t block = 0;
    // Small blocks up to `end`, ending at a byte boundary.
    auto small_blocks = [&](std::size_t end) {
        DeflateWriter w;
        bool aligned = true;
        for (; block < end; ++block) {
            const SmallBlock kind = kinds[block % kinds.size()];
            // Only stored blocks end on a byte boundary. aligned reflects the last block written
            // and stays true when the range is empty.
            aligned = kind == SmallBlock::empty_stored || kind == SmallBlock::stored_byte;
            switch (kind) {
                case SmallBlock::empty_stored:
                    empty_stored(w, false);
                    break;
                case SmallBlock::stored_byte:
                    w.block(false, 0);
                    w.align();
                    w.bits(1, 16);
                    w.bits(0xFFFE, 16);
                    w.bits(content[at++], 8);
                    break;
                case SmallBlock::empty_fixed:
                    w.block(false, 1);
                    w.fixed_symbol(256);
                    break;
                case SmallBlock::fixed_byte:
                    w.block(false, 1);
                    w.fixed_symbol(content[at++]);
                    w.fixed_symbol(256);
                    break;
                case SmallBlock::dynamic_byte:
                    dynamic_byte(w, content[at++]);
                    break;
                case SmallBlock::dynamic_long_byte:
                    dynamic_literal(w, long_literal_lengths(), std::vector<std::uint8_t>{1, 1},
                                    content[at++], false);
                    break;
                case SmallBlock::dynamic_maximal_byte:
                    dynamic_literal(w, maximal_literal_lengths(), maximal_distance_lengths(),
                                    content[at++], true);
                    break;
            }
        }
        // finish pads with zero bits, which would be read as the start of another block, so an
        // unaligned run gets an empty stored block first.
        if (!aligned)
            empty_stored(w, false);
        const std::vector<std::uint8_t> bytes = w.finish();
        deflate.insert(deflate.end(), bytes.begin(), bytes.end());
    };
    PieceCompressor compressor;
    auto next_piece = [&](std::size_t size) {
        compressor.add(content.subspan(at, size), deflate);
        at += size;
    };
    if (lead > 0)
        small_blocks(lead);
    // Each group's end is capped at lead + small, so the last group may be shorter than run.
    for (std::size_t r = 0; r < runs; ++r) {
        next_piece(piece);
        small_blocks(std::min(lead + small, block + run));
    }
    next_piece(last_piece);
    if (tail > 0)
        small_blocks(total);
    // Every piece and small block is non-final, so an empty final stored block closes the stream.
    DeflateWriter last;
    empty_stored(last, true);
    const std::vector<std::uint8_t> bytes = last.finish();
    deflate.insert(deflate.end(), bytes.begin(), bytes.end());
    return zlib_wrap(deflate, content);
}

}  // namespace cq::test
