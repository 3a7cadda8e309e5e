/*
 * Decides whether a greyscale frame shows either of two embedded template images, each checked at
 * its own fixed region. The frame must first have the detector's aspect ratio. crop_rect turns the
 * region's fractions into a pixel rectangle clamped to the frame. copy_crop copies that rectangle
 * out, and score_crop resizes it to the template's size and scores it by normalised
 * cross-correlation. score_frame tries region A first and checks B only when A misses.
 */
#include "detector/detector_core.hpp"

#include "detector/detector_templates.hpp"
#include "detector/triangle_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cq {
namespace {

std::uint32_t rounded_u32(float v) {
    const float r = std::round(v);
    // std::round rounds halves away from zero, so 2.5 becomes 3.
    if (!(r > 0.0f))
        return 0;  // negative values (and NaN) become 0
    if (r >= 4294967296.0f)
        return UINT32_MAX;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

PixelRect crop_rect(std::uint32_t frame_width, std::uint32_t frame_height, const Region& region) {
    const auto w = static_cast<float>(frame_width);
    const auto h = static_cast<float>(frame_height);
    PixelRect r{rounded_u32(region.left * w), rounded_u32(region.top * h),
                rounded_u32(w * region.width), rounded_u32(h * region.height)};
    // The clamps keep the rectangle inside the frame. On a 1920-wide frame, left 0.9 and width 0.2
    // give left 1728 and width 384; the width is then cut to 192. Because left is clamped first,
    // frame_width - left cannot wrap around.
    r.left = std::min(r.left, frame_width);
    r.top = std::min(r.top, frame_height);
    r.width = std::min(r.width, frame_width - r.left);
    r.height = std::min(r.height, frame_height - r.top);
    return r;
}

GreyImage copy_crop(const GreyImage& frame, const PixelRect& rect) {
    GreyImage out{rect.width, rect.height,
                  std::vector<std::uint8_t>(std::size_t{rect.width} * rect.height)};
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        // Copies row by row because the crop's rows are not contiguous in the frame. The stride is
        // frame.width.
        std::memcpy(out.pixels.data() + std::size_t{y} * rect.width,
                    frame.pixels.data() + std::size_t{rect.top + y} * frame.width + rect.left,
                    rect.width);
    }
    return out;
}

float score_crop(const GreyImage& crop, const GreyImage& tmpl) {
    if (crop.pixels.empty())
        return 0.0f;
    GreyImage resized;
    if (crop.width != tmpl.width || crop.height != tmpl.height) {
        // When the sizes match, resized stays empty and the crop's own pixels are used below.
        resized = resize_triangle(crop, tmpl.width, tmpl.height);
    }
    const std::vector<std::uint8_t>& c = resized.pixels.empty() ? crop.pixels : resized.pixels;
    const std::vector<std::uint8_t>& t = tmpl.pixels;
    const std::size_t n = std::min(c.size(), t.size());
    if (n == 0)
        return 0.0f;

    float sum_c = 0.0f;
    for (std::uint8_t v : c)
        sum_c += static_cast<float>(v);
    float sum_t = 0.0f;
    for (std::uint8_t v : t)
        sum_t += static_cast<float>(v);
    // The means cover each image in full, while the sums below cover only the first n pixels of
    // both.
    const float mean_c = sum_c / static_cast<float>(c.size());
    const float mean_t = sum_t / static_cast<float>(t.size());

    float num = 0.0f;
    float var_c = 0.0f;
    float var_t = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float dc = static_cast<float>(c[i]) - mean_c;
        const float dt = static_cast<float>(t[i]) - mean_t;
        num += dc * dt;
        var_c += dc * dc;
        var_t += dt * dt;
    }
    // An image of uniform brightness has no variance, and it scores 0 instead of dividing by zero.
    if (var_c == 0.0f || var_t == 0.0f)
        return 0.0f;
    // This is the Pearson correlation, in [-1, 1]. A value of 1 means the crop matches the
    // template up to brightness and contrast.
    return num / (std::sqrt(var_t) * std::sqrt(var_c));
}

float region_score(const GreyImage& frame, const Region& region, const GreyImage& tmpl) {
    return score_crop(copy_crop(frame, crop_rect(frame.width, frame.height, region)), tmpl);
}

bool has_detector_aspect(std::uint32_t width, std::uint32_t height) {
    if (height == 0)
        return false;
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    return std::fabs(aspect - kAspectRatio) <= kAspectTolerance;
}

std::expected<GreyImage, std::string> load_template(std::span<const std::uint8_t> png) {
    auto grey = decode_png_grey(png);
    if (!grey)
        return std::unexpected(std::string(kTemplateLoadError));
    return grey;
}

std::expected<DetectorTemplates, std::string> load_detector_templates() {
    auto a = load_template(embedded_template_a_png());
    if (!a)
        return std::unexpected(std::move(a.error()));
    auto b = load_template(embedded_template_b_png());
    if (!b)
        return std::unexpected(std::move(b.error()));
    return DetectorTemplates{std::move(*a), std::move(*b)};
}

FrameScore score_frame(const GreyImage& frame, const DetectorTemplates& templates) {
    FrameScore s;
    // For a frame of the wrong shape, both scores stay empty and hit stays false.
    if (!has_detector_aspect(frame.width, frame.height))
        return s;
    s.score_a = region_score(frame, kRegionA, templates.a);
    if (*s.score_a >= kMatchThreshold) {
        // Returns early, so score_b stays empty whenever region A already matched.
        s.hit = true;
        return s;
    }
    s.score_b = region_score(frame, kRegionB, templates.b);
    s.hit = *s.score_b >= kMatchThreshold;
    return s;
}

}  // namespace cq
