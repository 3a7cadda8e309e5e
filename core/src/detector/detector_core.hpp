#pragma once

#include "detector/grey_image.hpp"
#include "detector/png_decode.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cq {

// A screen region as fractions of the frame: left and width of its width, top and height of
// its height.
struct Region {
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
};

// Where the after-death elements sit; each is its template's rectangle in a 960 x 540 frame.
inline constexpr Region kRegionA{57.0f / 960.0f, 424.0f / 540.0f, 140.0f / 960.0f, 16.0f / 540.0f};
inline constexpr Region kRegionB{808.0f / 960.0f, 229.0f / 540.0f, 90.0f / 960.0f, 11.0f / 540.0f};

inline constexpr float kMatchThreshold = 0.4f;
inline constexpr float kAspectRatio = 1.7777778f;
inline constexpr float kAspectTolerance = 0.01f;

// Decode failure text of an embedded template.
inline constexpr char kTemplateLoadError[] = "template PNG incrustado en el binario";

// The region's pixel rectangle in a W x H frame: each value rounded half away from zero in
// single precision, then clamped so the rectangle lies inside the frame (possibly empty).
PixelRect crop_rect(std::uint32_t frame_width, std::uint32_t frame_height, const Region& region);

// A copy of the rectangle's pixels (the rectangle must lie inside the frame).
GreyImage copy_crop(const GreyImage& frame, const PixelRect& rect);

// Zero-mean normalised cross-correlation of a crop with a template, after resizing the crop to
// the template's size when they differ; 0 for an empty crop, a flat crop or a flat template.
float score_crop(const GreyImage& crop, const GreyImage& tmpl);

// score_crop of the region's crop of the frame.
float region_score(const GreyImage& frame, const Region& region, const GreyImage& tmpl);

// Frames that are not 16:9 (within 0.01, single precision) are never scored.
bool has_detector_aspect(std::uint32_t width, std::uint32_t height);

// A grey image from embedded PNG bytes; fails with kTemplateLoadError.
std::expected<GreyImage, std::string> load_template(std::span<const std::uint8_t> png);

struct DetectorTemplates {
    GreyImage a;
    GreyImage b;
};

// Template A, then template B, from the images built into the program.
std::expected<DetectorTemplates, std::string> load_detector_templates();

struct FrameScore {
    bool hit = false;
    std::optional<float> score_a;  // absent when the frame is not 16:9
    std::optional<float> score_b;  // absent unless region A was scored and did not match
};

// Scores a whole grey frame: region A, and region B only when A does not match.
FrameScore score_frame(const GreyImage& frame, const DetectorTemplates& templates);

}  // namespace cq
