// One whole detector tick, from the received screenshot answer's text to the decision (JSON,
// base64, PNG, crops, scores, edge rule), against a bare libspng decode of the same PNG, on the
// real OBS screenshot of the fixtures (960 x 540, about 1 MB, chunks as OBS wrote them). The
// figures are the median of interleaved rounds (tick and baseline alternate, so the machine's
// load touches both alike), in thread CPU time. Goal: tick <= 0.6 x bare decode.
//
//   build/bench/bench_detector_frame [--without-phys] [ROUNDS]   (21 by default)
//
// --without-phys also measures the screenshot with its pHYs chunk left out (what a PNG road
// that takes only the critical chunks would see).
#include "capture/obs_message.hpp"
#include "detector/detector_core.hpp"
#include "detector/detector_edge.hpp"
#include "detector/image_pipeline.hpp"

#include "fakes/test_png.hpp"
#include "fixtures/obs_fixture.hpp"

#include <spng.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double kGoal = 0.6;

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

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
    bool without_phys = false;
    int arg = 1;
    if (arg < argc && std::string_view(argv[arg]) == "--without-phys") {
        without_phys = true;
        ++arg;
    }
    if ((arg < argc && (rounds = std::atoi(argv[arg++])) <= 0) || arg < argc) {
        std::fprintf(stderr, "usage: %s [--without-phys] [ROUNDS]\n", argv[0]);
        return 2;
    }
    auto templates = cq::load_detector_templates();
    if (!templates) {
        std::fprintf(stderr, "%s\n", templates.error().c_str());
        return 1;
    }
    std::vector<Frame> frames = {{"OBS frame", cq::bench::obs_screenshot_fixture()}};
    if (without_phys) {
        frames.push_back({"no pHYs", cq::bench::without_chunk(frames[0].png, "pHYs")});
    }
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
        std::printf(
            "%-12s PNG %zu bytes, message %zu bytes: tick %.2f ms, bare libspng decode %.2f ms "
            "(medians of %d rounds, thread CPU)\n"
            "             tick / bare decode %.3f (goal <= %.1f) %s; at one tick per 500 ms "
            "%.2f %% of one core\n",
            f.name, f.png.size(), message.size(), median(tick_ms), median(bare_ms), rounds, ratio,
            kGoal, ratio <= kGoal ? "met" : "MISSED", median(tick_ms) / 500.0 * 100.0);
    }
    return 0;
}
