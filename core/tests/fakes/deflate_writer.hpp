#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace cq::test {

// Deflate streams written bit by bit, for streams no encoder would write.
class DeflateWriter {
  public:
    void bits(std::uint32_t value, int count);  // least significant bit first
    void code(std::uint32_t code, int length);  // a Huffman code, most significant bit first
    void block(bool final, int type);
    void fixed_symbol(int symbol);
    void fixed_distance(int symbol) { code(static_cast<std::uint32_t>(symbol), 5); }
    // Literals and matches at distance 1 in the fixed code giving `n` zero bytes; a zero byte
    // must precede them.
    void fixed_zeros(std::size_t n);
    // A match in the fixed code: `length` 3 to 258, `distance` 1 to 32768.
    void fixed_match(int length, int distance);
    // A dynamic block's header after its type bits: the code lengths of `litlen` and `dist`,
    // spelled as (precode symbol, extra bits) pairs over the precode's lengths.
    void dynamic_header(std::size_t litlen_count, std::size_t dist_count,
                        std::span<const std::uint8_t> precode,
                        std::span<const std::pair<int, std::uint32_t>> spelled);
    // The same with every length spelled as itself, over a precode of 4-bit codes.
    void dynamic_header(std::span<const std::uint8_t> litlen, std::span<const std::uint8_t> dist);
    void align();                        // to the next whole byte, as stored blocks start
    std::vector<std::uint8_t> finish();  // padded to a whole byte

  private:
    std::vector<std::uint8_t> out_;
    std::uint32_t acc_ = 0;
    int used_ = 0;
};

// The canonical codes of a set of code lengths (0 for unused symbols).
std::vector<std::uint32_t> canonical_codes(std::span<const std::uint8_t> lengths);

// A zlib stream around a deflate body, with the Adler-32 of `content`.
std::vector<std::uint8_t> zlib_wrap(std::span<const std::uint8_t> deflate,
                                    std::span<const std::uint8_t> content);

// zlib streams meant to give `size` zero bytes (size > 32 KiB + 3): the forms that some
// inflaters accept and zlib refuses, other damage, and valid forms taking the same paths.
struct DeflateCase {
    std::string what;
    std::vector<std::uint8_t> zlib;
    bool zlib_accepts = false;
};
std::vector<DeflateCase> deflate_cases(std::size_t size);

// Blocks far too small to be worth a decoder's set-up, as a hostile writer may cut a stream.
enum class SmallBlock {
    empty_stored,
    stored_byte,  // a stored block of one byte
    empty_fixed,
    fixed_byte,    // a fixed block of one literal
    dynamic_byte,  // a dynamic block of one literal, its header as short as zlib allows
    // A dynamic block of one literal whose literals all have 13-bit codes.
    dynamic_long_byte,
    // A dynamic block of one literal, its header as long as deflate allows (every length of
    // 316 codes spelled alone in 7 bits), over codes most of which are longer than 12 bits.
    dynamic_maximal_byte,
};

// A zlib stream of `content` cut into very many blocks: `small` blocks in all, their kinds taken
// in turn from `kinds`, in runs of `run` between pieces of the content that an encoder compressed
// (each piece on its own, ending at a byte boundary). The *_byte blocks each carry one byte of
// the content in its place. `lead` more small blocks come before the first piece, at the
// stream's start, and `tail` more after the last piece, at its end.
std::vector<std::uint8_t> many_block_stream(std::span<const std::uint8_t> content,
                                            std::span<const SmallBlock> kinds, std::size_t small,
                                            std::size_t run, std::size_t lead = 0,
                                            std::size_t tail = 0);

}  // namespace cq::test
