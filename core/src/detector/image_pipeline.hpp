#pragma once

#include "detector/detector_core.hpp"
#include "detector/grey_image.hpp"
#include "detector/png_plain_decode.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cq {

// A screenshot arrives from a peer over plain WebSocket: longer texts are refused unread.
inline constexpr std::size_t kMaxScreenshotBase64 = std::size_t{32} << 20;

// The base64 part of a screenshot's data URL: the text after the first "base64,", or the
// whole text when it has none.
std::string_view screenshot_base64(std::string_view image_data);

// What the detector keeps of one screenshot: its size and the grey pixels of its two regions
// (absent when the frame is not 16:9, since such a frame is never scored).
struct ScreenshotCrops {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<GreyImage> region_a;
    std::optional<GreyImage> region_b;
};

// Base64 (strict), PNG (whole image decoded and checked) and grey conversion of the regions.
// Any failure means the tick has no frame. This is the part of a tick that runs while the OBS
// connection is held; scoring needs no lock. Keeps its working memory from one screenshot to
// the next.
class ScreenshotDecoder {
  public:
    std::expected<ScreenshotCrops, std::string> decode(std::string_view image_data);

    // Bytes held for the next screenshot.
    std::size_t retained_bytes() const { return png_.capacity() + scratch_.retained_bytes(); }

  private:
    std::vector<std::uint8_t> png_;
    PngScratch scratch_;
};

// The same with working memory of its own.
std::expected<ScreenshotCrops, std::string> decode_screenshot(std::string_view image_data);

// Region A, and region B only when A does not match; same results as score_frame on the
// whole grey frame. A frame that is not 16:9 is a scored frame that is not a hit.
FrameScore score_screenshot(const ScreenshotCrops& crops, const DetectorTemplates& templates);

// decode_screenshot followed by score_screenshot.
std::expected<FrameScore, std::string> analyse_screenshot(std::string_view image_data,
                                                          const DetectorTemplates& templates);

}  // namespace cq
