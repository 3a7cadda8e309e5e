#pragma once

#include "detector/grey_image.hpp"
#include "detector/png_decode.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct libdeflate_decompressor;

namespace cq {

// Memory a plain-PNG decode keeps between frames, so a steady stream of screenshots does not
// fault in fresh pages each time.
class PngScratch {
  public:
    PngScratch();
    ~PngScratch();
    PngScratch(PngScratch&&) noexcept;
    PngScratch& operator=(PngScratch&&) noexcept;

  private:
    friend struct PlainPngDecoder;
    struct Free {
        void operator()(libdeflate_decompressor* d) const;
    };
    std::unique_ptr<libdeflate_decompressor, Free> inflater_;
    std::vector<std::uint8_t> idat_;
    std::vector<std::uint8_t> rows_;
    std::vector<std::uint8_t> zero_row_;
};

// The decode of the plain PNGs a capture engine writes: IHDR, IDAT chunks and IEND only, not
// interlaced, grey, grey+alpha, RGB or RGBA with 8- or 16-bit samples. It makes every check the
// general decoder makes (signature, header, each chunk's CRC, the zlib stream's header and
// checksum, the exact amount of image data, every row's filter type) and gives the same grey
// pixels. Whatever it does not recognise, or finds wrong, it leaves to the general decoder
// (nothing is returned), which then decides.
struct PlainPngDecoder {
    // `rects_for` gives the rectangles wanted once the image's size is known.
    static std::optional<std::vector<GreyImage>> decode(
        std::span<const std::uint8_t> png,
        const std::function<std::vector<PixelRect>(std::uint32_t, std::uint32_t)>& rects_for,
        PngScratch& scratch, std::uint32_t& width, std::uint32_t& height);
};

}  // namespace cq
