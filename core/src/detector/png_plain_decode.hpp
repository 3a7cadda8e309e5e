#pragma once

#include "detector/grey_image.hpp"
#include "detector/inflate_strict.hpp"
#include "detector/png_decode.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cq {

// Larger images go to the general decoder, which keeps only the rows it is asked for: a
// 2560 x 1440 RGBA frame still takes the quick road.
inline constexpr std::size_t kMaxQuickRoadRows = std::size_t{16} << 20;

// Memory a plain-PNG decode keeps between frames, so a steady stream of screenshots does not
// fault in fresh pages each time. It follows the frames: what a frame much smaller than the
// last one does not need is given back after it.
class PngScratch {
  public:
    // Bytes held for the next frame.
    std::size_t retained_bytes() const;

  private:
    friend struct PlainPngDecoder;
    // After a frame that needed these sizes.
    void keep_for(std::size_t idat_bytes, std::size_t rows_bytes, std::size_t row_bytes);

    StrictInflater inflater_;
    std::vector<std::uint8_t> idat_;
    std::unique_ptr<std::uint8_t[]> rows_;  // not cleared: the inflater writes every byte
    std::size_t rows_size_ = 0;
    std::vector<std::uint8_t> zero_row_;
};

// The decode of the PNGs a capture engine writes: IHDR, the IDAT chunks and IEND, with the
// ancillary chunks such writers add (pHYs, sRGB, gAMA, cHRM, sBIT, bKGD before the image data,
// tIME before or after it) when they are intact and valid as the general decoder reads them;
// not interlaced, grey, grey+alpha, RGB or RGBA with 8- or 16-bit samples. It makes every check
// the general decoder makes (signature, header, each chunk's CRC, the zlib stream as zlib
// judges it, the exact amount of image data, every row's filter type) and gives the same grey
// pixels. Whatever it does not recognise, or finds wrong, it leaves to the general decoder
// (nothing is returned), which then decides; so too image data whose deflate blocks would cost
// its inflater more to set up than the general decoder takes on them. Memory of the image's size is
// taken only once the compressed data is large enough to hold it.
struct PlainPngDecoder {
    // `rects_for` gives the rectangles wanted once the image's size is known.
    static std::optional<std::vector<GreyImage>> decode(
        std::span<const std::uint8_t> png,
        const std::function<std::vector<PixelRect>(std::uint32_t, std::uint32_t)>& rects_for,
        PngScratch& scratch, std::uint32_t& width, std::uint32_t& height);
};

}  // namespace cq
