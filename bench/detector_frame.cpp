// One whole detector tick, from the received screenshot answer's text to the decision (JSON,
// base64, PNG, crops, scores, edge rule), against a bare libspng decode of the same PNG, on the
// real OBS screenshot of the fixtures (960 x 540, about 1 MB, chunks as OBS wrote them). The
// figures are the median of interleaved rounds (tick and baseline alternate, so the machine's
// load touches both alike), in thread CPU time. Goal: tick <= 0.6 x bare decode.
//
// Then the same image, and the same as RGB, with its data cut into very many small deflate
// blocks, as a hostile sender may write it (pieces of the rows compressed by zlib between, before
// or after runs of small blocks of every kind: empty, one byte or literal, dynamic headers as
// short as allowed, of 13-bit literal codes or as long as allowed; 3.67 million empty stored
// blocks make a 20 MB file), among them streams that exceed the quick road's block budget only
// at their last blocks. Goal: tick <= 2 x bare decode of that file.
//
//   build/bench/bench_detector_frame [--without-phys] [--only TEXT] [ROUNDS]   (21 by default)
//
// --without-phys also measures the screenshot with its pHYs chunk left out (what a PNG road
// that takes only the critical chunks would see); --only measures only the frames whose names
// hold TEXT.
#include "capture/obs_message.hpp"
#include "detector/detector_core.hpp"
#include "detector/detector_edge.hpp"
#include "detector/image_pipeline.hpp"
#include "detector/inflate_strict.hpp"

#include "fakes/deflate_writer.hpp"
#include "fakes/test_png.hpp"
#include "fixtures/obs_fixture.hpp"

#include <libdeflate.h>
#include <spng.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr double kGoal = 0.6;
constexpr double kManyBlocksGoal = 2.0;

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
    std::string name;
    std::vector<std::uint8_t> png;
    double goal = kGoal;
};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The screenshot with its rows written again as `stream`: its chunks before the image data as
// they are, then IDAT chunks of 8 KiB as OBS cuts them.
std::vector<std::uint8_t> with_image_data(const std::vector<std::uint8_t>& png,
                                          const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> out(png.begin(), png.begin() + 8);
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t size = 12 + be32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            break;
        out.insert(out.end(), png.begin() + at, png.begin() + at + size);
        at += size;
    }
    for (std::size_t at = 0; at < stream.size(); at += 8192) {
        const auto part =
            std::span(stream).subspan(at, std::min<std::size_t>(8192, stream.size() - at));
        const auto c = cq::test::png_chunk("IDAT", part);
        out.insert(out.end(), c.begin(), c.end());
    }
    const auto end = cq::test::png_chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The rows (filter bytes and all) of an 8-bit RGB or RGBA PNG, inflated from its IDAT chunks.
std::vector<std::uint8_t> image_rows(const std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> stream;
    std::uint32_t width = 0, height = 0;
    std::size_t channels = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t size = be32(&png[at]);
        if (std::memcmp(&png[at + 4], "IHDR", 4) == 0) {
            width = be32(&png[at + 8]);
            height = be32(&png[at + 12]);
            channels = png[at + 17] == 2 ? 3 : 4;
        } else if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + size);
        }
        at += 12 + size;
    }
    std::vector<std::uint8_t> rows((std::size_t{width} * channels + 1) * height);
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (libdeflate_zlib_decompress(d.get(), stream.data(), stream.size(), rows.data(), rows.size(),
                                   nullptr) != LIBDEFLATE_SUCCESS)
        throw std::runtime_error("the screenshot is not 8-bit RGB or RGBA");
    return rows;
}

// The screenshot as 8-bit RGB: its rows without their fourth bytes (filter types kept), a
// header saying so, compressed again by zlib at its default level.
std::vector<std::uint8_t> rgb_screenshot(const std::vector<std::uint8_t>& png) {
    const std::vector<std::uint8_t> rgba = image_rows(png);
    std::vector<std::uint8_t> out(png.begin(), png.begin() + 8);
    std::uint32_t width = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t size = 12 + be32(&png[at]);
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            break;
        if (std::memcmp(&png[at + 4], "IHDR", 4) == 0) {
            std::vector<std::uint8_t> ihdr(png.begin() + at + 8, png.begin() + at + 21);
            width = be32(ihdr.data());
            ihdr[9] = 2;
            const auto c = cq::test::png_chunk("IHDR", ihdr);
            out.insert(out.end(), c.begin(), c.end());
        } else if (std::memcmp(&png[at + 4], "sBIT", 4) == 0 ||
                   std::memcmp(&png[at + 4], "bKGD", 4) == 0) {
            // Their sizes follow the colour type; the quick road would leave them anyway.
        } else {
            out.insert(out.end(), png.begin() + at, png.begin() + at + size);
        }
        at += size;
    }
    const std::size_t stride = std::size_t{width} * 4 + 1;
    std::vector<std::uint8_t> rows;
    for (std::size_t y = 0; y < rgba.size() / stride; ++y) {
        const std::uint8_t* row = &rgba[y * stride];
        rows.push_back(row[0]);
        for (std::size_t x = 0; x < width; ++x)
            rows.insert(rows.end(), row + 1 + 4 * x, row + 4 + 4 * x);
    }
    uLongf size = compressBound(rows.size());
    std::vector<std::uint8_t> stream(size);
    if (compress2(stream.data(), &size, rows.data(), rows.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    stream.resize(size);
    return with_image_data(out, stream);
}

// Whether the quick road's inflater takes `stream` whole rather than leaving it to zlib.
bool inflater_takes(const std::vector<std::uint8_t>& stream, std::size_t size) {
    cq::StrictInflater inflater;
    std::vector<std::uint8_t> out(size);
    return inflater.inflate(stream, out) == cq::StrictInflater::Result::inflated;
}

// The image's rows cut into very many small blocks, each frame about the image's size.
std::vector<Frame> many_block_frames(const std::vector<std::uint8_t>& png, const char* colour) {
    using cq::test::SmallBlock;
    const std::vector<std::uint8_t> rows = image_rows(png);
    struct Cut {
        const char* name;
        std::vector<SmallBlock> kinds;
        std::size_t small;
        std::size_t run;
        std::size_t lead = 0;
    };
    const Cut cuts[] = {
        {"empty stored blocks", {SmallBlock::empty_stored}, 100000, 1000},
        {"one-byte stored blocks", {SmallBlock::stored_byte}, 80000, 1000},
        {"empty fixed blocks", {SmallBlock::empty_fixed}, 400000, 1000},
        {"one-literal fixed blocks", {SmallBlock::fixed_byte}, 200000, 1000},
        {"one-literal fixed blocks, one per 140 bytes", {SmallBlock::fixed_byte}, 14800, 8},
        {"one-literal dynamic blocks", {SmallBlock::dynamic_byte}, 35000, 1000},
        {"every kind in turn",
         {SmallBlock::empty_stored, SmallBlock::stored_byte, SmallBlock::empty_fixed,
          SmallBlock::fixed_byte, SmallBlock::dynamic_byte},
         100000,
         1000},
        {"one-literal dynamic blocks of 13-bit literal codes, leading",
         {SmallBlock::dynamic_long_byte},
         0,
         1,
         20000},
        {"maximal-header dynamic blocks", {SmallBlock::dynamic_maximal_byte}, 5000, 1000},
        {"empty stored blocks (a 20 MB file)", {SmallBlock::empty_stored}, 3670000, 1000},
    };
    std::vector<Frame> frames;
    for (const Cut& c : cuts) {
        const auto stream = cq::test::many_block_stream(rows, c.kinds, c.small, c.run, c.lead);
        frames.push_back(
            {std::string(colour) + " " + std::to_string(c.small + c.lead) + " " + c.name,
             with_image_data(png, stream), kManyBlocksGoal});
    }
    // As many small blocks spread over the stream as the quick road takes, then as few more
    // after its last piece as it does not: it learns only at the stream's end that zlib is to
    // judge it, having inflated it all. CQ_BENCH_SPREAD / CQ_BENCH_TAIL fix the counts (to
    // measure the same files with another inflater).
    for (SmallBlock kind : {SmallBlock::fixed_byte, SmallBlock::dynamic_long_byte}) {
        const std::vector<SmallBlock> kinds = {kind};
        const std::size_t cap = rows.size() / 64;
        auto takes = [&](std::size_t spread, std::size_t tail) {
            return inflater_takes(cq::test::many_block_stream(rows, kinds, spread, 8, 0, tail),
                                  rows.size());
        };
        auto most = [&](auto fits) {  // the largest count in [0, cap] that fits, fits(0) given
            std::size_t yes = 0, no = 1;
            while (no <= cap && fits(no)) {
                yes = no;
                no *= 2;
            }
            no = std::min(no, cap + 1);
            while (no - yes > 1) {
                const std::size_t mid = yes + (no - yes) / 2;
                (fits(mid) ? yes : no) = mid;
            }
            return yes;
        };
        const char* fixed_spread = std::getenv("CQ_BENCH_SPREAD");
        const char* fixed_tail = std::getenv("CQ_BENCH_TAIL");
        const bool fixed_counts = fixed_spread != nullptr && fixed_tail != nullptr;
        // Four counts: fixed and dynamic blocks in RGBA, then in RGB.
        const std::size_t slot =
            (std::string_view(colour) == "RGB" ? 2 : 0) + (kind == SmallBlock::fixed_byte ? 0 : 1);
        auto from_env = [&](const char* list) {
            std::size_t n[4] = {};
            std::sscanf(list, "%zu,%zu,%zu,%zu", &n[0], &n[1], &n[2], &n[3]);
            return n[slot];
        };
        const std::size_t spread = fixed_counts ? from_env(fixed_spread)
                                                : most([&](std::size_t n) { return takes(n, 0); });
        const std::size_t tail = fixed_counts
                                     ? from_env(fixed_tail)
                                     : 1 + most([&](std::size_t n) { return takes(spread, n); });
        const auto stream = cq::test::many_block_stream(rows, kinds, spread, 8, 0, tail);
        frames.push_back(
            {std::string(colour) + " " + std::to_string(spread) + "+" + std::to_string(tail) +
                 (kind == SmallBlock::fixed_byte ? " one-literal fixed blocks"
                                                 : " one-literal dynamic blocks of 13-bit codes") +
                 ", the last ones over the budget (" +
                 (inflater_takes(stream, rows.size()) ? "taken" : "left to zlib") + ")",
             with_image_data(png, stream), kManyBlocksGoal});
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    bool without_phys = false;
    std::string_view only;
    int arg = 1;
    if (arg < argc && std::string_view(argv[arg]) == "--without-phys") {
        without_phys = true;
        ++arg;
    }
    if (arg + 1 < argc && std::string_view(argv[arg]) == "--only") {
        only = argv[arg + 1];
        arg += 2;
    }
    if ((arg < argc && (rounds = std::atoi(argv[arg++])) <= 0) || arg < argc) {
        std::fprintf(stderr, "usage: %s [--without-phys] [--only TEXT] [ROUNDS]\n", argv[0]);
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
    const std::vector<std::uint8_t> rgb = rgb_screenshot(frames[0].png);
    frames.push_back({"RGB frame", rgb, kManyBlocksGoal});  // its rows as noise: no OBS frame
    for (const auto& [png, colour] : {std::pair{frames[0].png, "RGBA"}, std::pair{rgb, "RGB"}}) {
        for (Frame& f : many_block_frames(png, colour))
            frames.push_back(std::move(f));
    }
    for (const Frame& f : frames) {
        if (f.name.find(only) == std::string::npos)
            continue;
        const std::string message = answer_message(f.png);
        const std::string padded = message + std::string(cq::kObsMessagePadding, ' ');
        Detector d;
        d.templates = &*templates;
        // Warm-up: first-touch page faults and lazily built tables stay out of the figures.
        for (int i = 0; i < 5; ++i) {
            tick(d, padded, message.size());
            bare_decode(f.png);
        }
        // The many-block files take libspng several times as long: fewer ticks a round.
        const int per_round = f.goal == kGoal ? 10 : 3;
        // The image's part of the tick alone (base64, PNG, crops), without reading the message.
        const std::string image_data = cq::test::png_data_url(f.png);
        std::vector<double> tick_ms, bare_ms, ratios, image_ratios;
        for (int r = 0; r < rounds; ++r) {
            double t0 = thread_cpu_ms();
            for (int i = 0; i < per_round; ++i)
                bare_decode(f.png);
            double t1 = thread_cpu_ms();
            for (int i = 0; i < per_round; ++i)
                tick(d, padded, message.size());
            double t2 = thread_cpu_ms();
            for (int i = 0; i < per_round; ++i) {
                if (!d.decoder.decode(image_data))
                    throw std::runtime_error("image undecodable");
            }
            double t3 = thread_cpu_ms();
            bare_ms.push_back((t1 - t0) / per_round);
            tick_ms.push_back((t2 - t1) / per_round);
            ratios.push_back(tick_ms.back() / bare_ms.back());
            image_ratios.push_back((t3 - t2) / (t1 - t0));
        }
        const double ratio = median(ratios);
        std::printf(
            "%-12s PNG %zu bytes, message %zu bytes: tick %.2f ms, bare libspng decode %.2f ms "
            "(medians of %d rounds, thread CPU)\n"
            "             tick / bare decode %.3f (goal <= %.1f) %s; at one tick per 500 ms "
            "%.2f %% of one core; the image's part alone / bare decode %.3f\n",
            f.name.c_str(), f.png.size(), message.size(), median(tick_ms), median(bare_ms), rounds,
            ratio, f.goal, ratio <= f.goal ? "met" : "MISSED", median(tick_ms) / 500.0 * 100.0,
            median(image_ratios));
    }
    return 0;
}
