#include "detector/image_pipeline.hpp"

#include "detector/base64_strict.hpp"
#include "detector/png_decode.hpp"

namespace cq {

std::string_view screenshot_base64(std::string_view image_data) {
    constexpr std::string_view marker = "base64,";
    const std::size_t at = image_data.find(marker);
    return at == std::string_view::npos ? image_data : image_data.substr(at + marker.size());
}

namespace {

// The two regions' rectangles in a frame of this size; none when the frame is not 16:9 (such a
// frame is still decoded whole: a broken image fails the tick).
std::vector<PixelRect> detector_rects(std::uint32_t width, std::uint32_t height) {
    if (!has_detector_aspect(width, height))
        return {};
    return {crop_rect(width, height, kRegionA), crop_rect(width, height, kRegionB)};
}

ScreenshotCrops crops_of(std::uint32_t width, std::uint32_t height,
                         std::vector<GreyImage>&& images) {
    ScreenshotCrops out{width, height, std::nullopt, std::nullopt};
    if (images.size() == 2) {
        out.region_a = std::move(images[0]);
        out.region_b = std::move(images[1]);
    }
    return out;
}

}  // namespace

std::expected<ScreenshotCrops, std::string> ScreenshotDecoder::decode(std::string_view image_data) {
    const std::string_view text = screenshot_base64(image_data);
    if (text.size() > kMaxScreenshotBase64) {
        return std::unexpected("captura demasiado grande");
    }
    // Like the PNG road's scratch, the decoded file's buffer is not kept at the size of a much
    // larger screenshot than this one.
    if (png_.capacity() > 2 * (text.size() / 4 * 3 + 3))
        std::vector<std::uint8_t>().swap(png_);
    if (auto bad = decode_base64_strict_into(text, png_))
        return std::unexpected(std::move(*bad));

    // Plain PNGs, as the capture engine writes them, take the quick road; anything else, and
    // anything that road finds wrong, is decided by the general decoder.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (auto images = PlainPngDecoder::decode(png_, detector_rects, scratch_, width, height))
        return crops_of(width, height, std::move(*images));

    auto decoder = PngGreyDecoder::open(png_);
    if (!decoder)
        return std::unexpected(std::move(decoder.error()));
    const std::vector<PixelRect> rects = detector_rects(decoder->width(), decoder->height());
    auto images = decoder->decode_rects(rects);
    if (!images)
        return std::unexpected(std::move(images.error()));
    return crops_of(decoder->width(), decoder->height(), std::move(*images));
}

std::expected<ScreenshotCrops, std::string> decode_screenshot(std::string_view image_data) {
    ScreenshotDecoder decoder;
    return decoder.decode(image_data);
}

FrameScore score_screenshot(const ScreenshotCrops& crops, const DetectorTemplates& templates) {
    FrameScore s;
    if (!has_detector_aspect(crops.width, crops.height) || !crops.region_a || !crops.region_b) {
        return s;
    }
    s.score_a = score_crop(*crops.region_a, templates.a);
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
