// One whole detector tick, from the received screenshot answer's text to the decision (JSON,
// base64, PNG, crops, scores, edge rule), against a bare libspng decode of the same PNG, on
// two frames: the bench frame (synthetic, half a real screenshot's size) and a busy frame like
// a real capture engine's 960 x 540 screenshot (about 1 MB of PNG). The figures are the median
// of interleaved rounds (tick and baseline alternate, so the machine's load touches both
// alike), in thread CPU time. Goal: tick <= 0.6 x bare decode on both frames.
//
//   build/bench/bench_detector_frame [ROUNDS]   (21 by default)
#include "capture/obs_message.hpp"
#include "detector/detector_core.hpp"
#include "detector/detector_edge.hpp"
#include "detector/image_pipeline.hpp"

#include "fakes/test_png.hpp"

#include <spng.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;
constexpr double kGoal = 0.6;

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// A game-like picture: sky gradient, textured ground, blocky shapes with edges and noise; with
// template A in its region for the matching variant.
std::vector<std::uint8_t> scene_rgba(const cq::DetectorTemplates& t, bool with_template) {
    std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 29) - 4;
            int r, g, b;
            if (y < 200) {
                r = 90 + static_cast<int>(y) / 4;
                g = 130 + static_cast<int>(y) / 3;
                b = 200 - static_cast<int>(y) / 5;
            } else {
                const double wave = std::sin(x * 0.05) * std::cos(y * 0.07);
                r = 110 + static_cast<int>(40 * wave) + static_cast<int>((x * 3 + y) % 23);
                g = 95 + static_cast<int>(30 * wave) + static_cast<int>((x + y * 5) % 17);
                b = 70 + static_cast<int>(20 * wave);
            }
            if ((x / 80 + y / 60) % 5 == 0 && y > 150) {
                r = r / 2 + 60;
                g = g / 2 + 40;
                b = b / 2 + 30;
            }
            std::uint8_t* p = px.data() + (std::size_t{y} * kWidth + x) * 4;
            p[0] = static_cast<std::uint8_t>(std::clamp(r + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0, 255));
            p[3] = 255;
        }
    }
    if (with_template) {
        for (std::uint32_t y = 0; y < t.a.height; ++y) {
            for (std::uint32_t x = 0; x < t.a.width; ++x) {
                std::uint8_t* p = px.data() + (std::size_t{424 + y} * kWidth + 57 + x) * 4;
                p[0] = p[1] = p[2] = t.a.at(x, y);
            }
        }
    }
    return px;
}

std::vector<std::uint8_t> encode_rgba(const std::vector<std::uint8_t>& rgba) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = kWidth;
    ihdr.height = kHeight;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx.get(), &ihdr);
    if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0) {
        throw std::runtime_error("encode failed");
    }
    std::size_t size = 0;
    int rc = 0;
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &size, &rc),
                                                    &std::free);
    const auto* p = static_cast<const std::uint8_t*>(buf.get());
    return {p, p + size};
}

// The answer as OBS sends it, one message; the reader may look past its end.
std::string answer_message(const std::vector<std::uint8_t>& png) {
    return R"({"d":{"requestId":"42","requestStatus":{"code":100,"result":true},)"
           R"("requestType":"GetSourceScreenshot","responseData":{"imageData":")" +
           cq::test::png_data_url(png) + R"("}},"op":7})";
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The baseline: libspng decoding the whole image into memory, nothing else.
void bare_decode(const std::vector<std::uint8_t>& png) {
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size);
    std::vector<std::uint8_t> out(size);
    if (spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_PNG, 0) != 0)
        throw std::runtime_error("bare decode failed");
}

// What the detector keeps from tick to tick.
struct Detector {
    cq::ObsMessageReader reader;
    cq::ScreenshotDecoder decoder;
    cq::DetectorEdge edge;
    const cq::DetectorTemplates* templates = nullptr;
};

// One tick from the message text to the decision.
bool tick(Detector& d, const std::string& padded, std::size_t size) {
    auto msg = d.reader.read(std::string_view(padded.data(), size));
    if (!msg)
        throw std::runtime_error("answer unreadable");
    const auto& image = (*msg)["d"]["responseData"]["imageData"];
    auto crops = d.decoder.decode(image.get_ref<const std::string&>());
    if (!crops)
        throw std::runtime_error(crops.error());
    const cq::FrameScore score = cq::score_screenshot(*crops, *d.templates);
    return d.edge.on_scored_frame(score.hit, cq::DetectorEdge::Clock::now());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Frame {
    const char* name;
    std::vector<std::uint8_t> png;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    if (argc > 1 && (rounds = std::atoi(argv[1])) <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return 2;
    }
    auto templates = cq::load_detector_templates();
    if (!templates) {
        std::fprintf(stderr, "%s\n", templates.error().c_str());
        return 1;
    }
    const Frame frames[] = {
        {"bench frame", encode_rgba(scene_rgba(*templates, false))},
        {"busy frame", cq::test::make_busy_frame_png(1)},
    };
    bool met = true;
    for (const Frame& f : frames) {
        const std::string message = answer_message(f.png);
        const std::string padded = message + std::string(cq::kObsMessagePadding, ' ');
        Detector d;
        d.templates = &*templates;
        // Warm-up: first-touch page faults and lazily built tables stay out of the figures.
        for (int i = 0; i < 5; ++i) {
            tick(d, padded, message.size());
            bare_decode(f.png);
        }
        constexpr int kPerRound = 10;
        std::vector<double> tick_ms, bare_ms, ratios;
        for (int r = 0; r < rounds; ++r) {
            double t0 = thread_cpu_ms();
            for (int i = 0; i < kPerRound; ++i)
                bare_decode(f.png);
            double t1 = thread_cpu_ms();
            for (int i = 0; i < kPerRound; ++i)
                tick(d, padded, message.size());
            double t2 = thread_cpu_ms();
            bare_ms.push_back((t1 - t0) / kPerRound);
            tick_ms.push_back((t2 - t1) / kPerRound);
            ratios.push_back(tick_ms.back() / bare_ms.back());
        }
        const double ratio = median(ratios);
        met = met && ratio <= kGoal;
        std::printf(
            "%-12s PNG %zu bytes, message %zu bytes: tick %.2f ms, bare libspng decode %.2f ms "
            "(medians of %d rounds, thread CPU)\n"
            "             tick / bare decode %.3f (goal <= %.1f) %s; at one tick per 500 ms "
            "%.2f %% of one core\n",
            f.name, f.png.size(), message.size(), median(tick_ms), median(bare_ms), rounds, ratio,
            kGoal, ratio <= kGoal ? "met" : "MISSED", median(tick_ms) / 500.0 * 100.0);
    }
    (void)met;
    return 0;
}
