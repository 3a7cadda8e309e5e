/*
 * Turns a screenshot, sent as base64 or as a data URL, into greyscale crops of two detector
 * regions and scores them against templates. decode_screenshot strips the prefix, bounds and
 * decodes the base64, and opens the PNG. It crops only when the frame's aspect fits.
 * score_screenshot compares region A, and region B only when A misses. analyse_screenshot runs the
 * two in that order.
 */
#include "session/image_pipeline.hpp"

#include "session/base64_strict.hpp"
#include "session/png_decode.hpp"

#include <array>

namespace cq {

std::string_view screenshot_base64(std::string_view image_data) {
    constexpr std::string_view marker = "base64,";
    const std::size_t at = image_data.find(marker);
    // Keeps everything after the first "base64,", so a data URL loses its header; text without the
    // marker is taken whole.
    return at == std::string_view::npos ? image_data : image_data.substr(at + marker.size());
}

std::expected<ScreenshotCrops, std::string> decode_screenshot(std::string_view image_data) {
    const std::string_view text = screenshot_base64(image_data);
    // The bound applies to the base64 text, before decoding.
    if (text.size() > kMaxScreenshotBase64) {
        return std::unexpected("captura demasiado grande");
    }
    auto bytes = decode_base64_strict(text);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    auto decoder = PngGreyDecoder::open(*bytes);
    if (!decoder)
        return std::unexpected(std::move(decoder.error()));

    ScreenshotCrops out{decoder->width(), decoder->height(), std::nullopt, std::nullopt};
    const bool scored = has_detector_aspect(out.width, out.height);
    std::array<PixelRect, 2> rects{};
    if (scored) {
        rects = {crop_rect(out.width, out.height, kRegionA),
                 crop_rect(out.width, out.height, kRegionB)};
    }
    // A frame that is never scored is still decoded whole: a broken image fails the tick.
    auto crops = decoder->decode_rects(scored ? std::span(rects) : std::span<PixelRect>());
    if (!crops)
        return std::unexpected(std::move(crops.error()));
    if (scored) {
        // Crops come back in the order of rects, A then B.
        out.region_a = std::move((*crops)[0]);
        out.region_b = std::move((*crops)[1]);
    }
    return out;
}

FrameScore score_screenshot(const ScreenshotCrops& crops, const DetectorTemplates& templates) {
    FrameScore s;
    // Frames of another aspect, or without both crops, return unscored.
    if (!has_detector_aspect(crops.width, crops.height) || !crops.region_a || !crops.region_b) {
        return s;
    }
    s.score_a = score_crop(*crops.region_a, templates.a);
    // A hit on A returns at once, leaving score_b empty.
    if (*s.score_a >= kMatchThreshold) {
        s.hit = true;
        return s;
    }
    s.score_b = score_crop(*crops.region_b, templates.b);
    s.hit = *s.score_b >= kMatchThreshold;
    return s;
}

std::expected<FrameScore, std::string> analyse_screenshot(std::string_view image_data,
                                                          const DetectorTemplates& templates) {
    auto crops = decode_screenshot(image_data);
    if (!crops)
        return std::unexpected(std::move(crops.error()));
    return score_screenshot(*crops, templates);
}

}  // namespace cq
