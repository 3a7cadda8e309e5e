#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct inflate_state;

namespace cq {

// Inflates a whole zlib stream in one pass and gives zlib's verdict on it, which is the general
// PNG decoder's. ISA-L does the inflating; it accepts some Huffman codes that zlib refuses
// (incomplete ones), so each block's header is first checked the way zlib checks it, and ISA-L
// then inflates that block, its state and window carried on from block to block.
class StrictInflater {
  public:
    StrictInflater();
    ~StrictInflater();
    StrictInflater(StrictInflater&&) noexcept;
    StrictInflater& operator=(StrictInflater&&) noexcept;

    enum class Result {
        // `stream` is one intact zlib stream (header, every block, Adler-32, and nothing after
        // it) that inflates to exactly out.size() bytes, now in `out`.
        inflated,
        refused,   // it is not
        declined,  // undecided: its blocks cost more to set up than zlib takes on it all
    };

    Result inflate(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out);

  private:
    std::unique_ptr<inflate_state> state_;  // about 100 KiB, kept between frames
};

}  // namespace cq
