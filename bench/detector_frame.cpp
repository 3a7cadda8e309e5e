// One detector tick on a 960 x 540 RGBA screenshot as the capture engine sends it, against the
// bare PNG decode of the same image. Prints the ratio, the time per tick and the CPU share at
// one tick every 500 ms.
#include "session/base64_strict.hpp"
#include "session/detector_core.hpp"
#include "session/image_pipeline.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spng.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;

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

std::string data_url(const std::vector<std::uint8_t>& png) {
    std::string b64(4 * ((png.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), png.data(),
                                  static_cast<int>(png.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "data:image/png;base64," + b64;
}

struct Fixture {
    cq::DetectorTemplates templates;
    std::vector<std::uint8_t> png_hit;
    std::vector<std::uint8_t> png_miss;
    std::string url_hit;
    std::string url_miss;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        auto t = cq::load_detector_templates();
        if (!t)
            throw std::runtime_error(t.error());
        f.templates = std::move(*t);
        f.png_hit = encode_rgba(scene_rgba(f.templates, true));
        f.png_miss = encode_rgba(scene_rgba(f.templates, false));
        f.url_hit = data_url(f.png_hit);
        f.url_miss = data_url(f.png_miss);
        return f;
    }();
    return f;
}

// (a) The baseline: libspng decoding the whole image into memory, nothing else.
void BM_BarePngDecode(benchmark::State& state) {
    const auto& png = fixture().png_miss;
    for (auto _ : state) {
        std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
        spng_set_png_buffer(ctx.get(), png.data(), png.size());
        std::size_t size = 0;
        spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size);
        std::vector<std::uint8_t> out(size);
        if (spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_PNG, 0) != 0) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// (b) The detector's whole tick work: base64, PNG, grey, scoring A and B (no match, so both).
void BM_DetectorTick(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto score = cq::analyse_screenshot(f.url_miss, f.templates);
        if (!score || score->hit || !score->score_b)
            state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(score);
    }
}

// The same when region A matches (B is not scored).
void BM_DetectorTickMatch(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto score = cq::analyse_screenshot(f.url_hit, f.templates);
        if (!score || !score->hit)
            state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(score);
    }
}

// Part of (b): the base64 decode alone.
void BM_Base64Decode(benchmark::State& state) {
    const auto text = cq::screenshot_base64(fixture().url_miss);
    for (auto _ : state) {
        auto bytes = cq::decode_base64_strict(text);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Repetitions: the summary uses each benchmark's fastest repetition, the one least disturbed
// by other work on the machine.
BENCHMARK(BM_BarePngDecode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_DetectorTick)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_DetectorTickMatch)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

// Keeps each benchmark's fastest repetition (mean time per iteration) for the summary.
class Collector : public benchmark::ConsoleReporter {
  public:
    struct Times {
        double real_ms = 0;
        double cpu_ms = 0;
    };
    std::map<std::string, Times> times;

    Collector() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            const double n = static_cast<double>(r.iterations);
            const Times t{r.real_accumulated_time * 1e3 / n, r.cpu_accumulated_time * 1e3 / n};
            auto [it, fresh] = times.try_emplace(r.run_name.function_name, t);
            if (!fresh && t.cpu_ms < it->second.cpu_ms)
                it->second = t;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Fixture& f = fixture();
    std::printf("frame: %u x %u RGBA, PNG %zu bytes, base64 text %zu bytes\n", kWidth, kHeight,
                f.png_miss.size(), cq::screenshot_base64(f.url_miss).size());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto bare = collector.times.find("BM_BarePngDecode");
    const auto tick = collector.times.find("BM_DetectorTick");
    if (bare == collector.times.end() || tick == collector.times.end())
        return 0;
    const double ratio = tick->second.cpu_ms / bare->second.cpu_ms;
    std::printf("\ntick / bare decode (CPU time, fastest repetitions): %.3f  (goal <= 1.10)\n",
                ratio);
    std::printf("tick: %.3f ms real, %.3f ms CPU; at one tick per 500 ms: %.2f %% of one core\n",
                tick->second.real_ms, tick->second.cpu_ms, tick->second.cpu_ms / 500.0 * 100.0);
    return 0;
}
