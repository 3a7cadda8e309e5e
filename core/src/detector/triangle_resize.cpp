/*
 * Resizes a grey image with a separable triangle filter. filter_taps works out, for each output
 * index along one axis, the first source index it reads and the normalised weights of the source
 * pixels it covers. resize_triangle builds these taps once per axis. It applies the vertical taps
 * down every source column into a float buffer, then applies the horizontal taps along each
 * buffered row, and rounds only at the very end.
 */
#include "detector/triangle_resize.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cq {
namespace {

// The taps of one output index: the first source index and the normalised weights.
struct Taps {
    // Always within 0..src_size-1, because left is clamped to that range before it is stored here.
    std::uint32_t first = 0;
    // One weight for each source index from first up to, but not including, the clamped right
    // edge. There is always at least one entry, and the weights sum to 1 whenever any of them is
    // non-zero.
    std::vector<float> weights;
};

// ratio is the number of source pixels per destination pixel. scale, the triangle's half-width,
// widens to ratio only when shrinking and stays 1 when enlarging. Example: src_size 4 and dst_size
// 2 give ratio 2. Output 0 then has center 1, left 0 and right 3. Indices 0, 1 and 2 get weights
// 0.75, 0.75 and 0.25, which normalise to about 0.43, 0.43 and 0.14.
std::vector<Taps> filter_taps(std::uint32_t src_size, std::uint32_t dst_size) {
    std::vector<Taps> all(dst_size);
    const float ratio = static_cast<float>(src_size) / static_cast<float>(dst_size);
    const float scale = std::max(ratio, 1.0f);
    const float last = static_cast<float>(src_size - 1);
    for (std::uint32_t o = 0; o < dst_size; ++o) {
        // center is the output pixel's centre in source coordinates. The weights below use center
        // - 0.5 because source pixel i has its centre at i + 0.5.
        const float center = (static_cast<float>(o) + 0.5f) * ratio;
        // left is clamped so first is a valid index. right is at least left + 1, so every output
        // gets a tap, and at most src_size, so no tap reads past the edge.
        const float left = std::clamp(std::floor(center - scale), 0.0f, last);
        const float right =
            std::clamp(std::ceil(center + scale), left + 1.0f, static_cast<float>(src_size));
        Taps& t = all[o];
        t.first = static_cast<std::uint32_t>(left);
        const auto end = static_cast<std::uint32_t>(right);
        float sum = 0.0f;
        for (std::uint32_t i = t.first; i < end; ++i) {
            const float w =
                std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - (center - 0.5f)) / scale));
            t.weights.push_back(w);
            sum += w;
        }
        // Normalising makes the weights sum to 1 even where the edge clamp cut the triangle short,
        // so border outputs keep the source's level. An all-zero sum is left unscaled.
        if (sum != 0.0f) {
            for (float& w : t.weights)
                w /= sum;
        }
    }
    return all;
}

// The value is clamped before rounding, because float sums can land just outside 0..255.
// std::round takes halves away from zero, so 127.5 becomes 128.
std::uint8_t to_pixel(float v) {
    return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
}

}  // namespace

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height) {
    GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    // An empty destination, or an empty source, returns the zero-filled result at once. This also
    // keeps filter_taps from ever receiving a size of zero.
    if (out.pixels.empty() || src.pixels.empty())
        return out;

    // mid holds height rows of src.width floats, each the weighted sum down one source column.
    // Keeping them unrounded means only the final pass rounds.
    const std::vector<Taps> vertical = filter_taps(src.height, height);
    const std::vector<Taps> horizontal = filter_taps(src.width, width);

    // Vertical pass: height x src.width values, kept unrounded.
    std::vector<float> mid(std::size_t{height} * src.width);
    for (std::uint32_t y = 0; y < height; ++y) {
        const Taps& t = vertical[y];
        float* row = mid.data() + std::size_t{y} * src.width;
        for (std::uint32_t x = 0; x < src.width; ++x) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                acc += t.weights[k] *
                       static_cast<float>(src.at(x, t.first + static_cast<std::uint32_t>(k)));
            }
            row[x] = acc;
        }
    }
    // Horizontal pass.
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = mid.data() + std::size_t{y} * src.width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Taps& t = horizontal[x];
            float acc = 0.0f;
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                // row[t.first + k] stays inside the row, because the horizontal taps end at most
                // at src.width.
                acc += t.weights[k] * row[t.first + k];
            }
            out.pixels[std::size_t{y} * width + x] = to_pixel(acc);
        }
    }
    return out;
}

}  // namespace cq
