// Peak resident memory of one clip upload: the clip is streamed, so a 256 MiB clip should cost
// about what a 1 MiB clip costs. Prints the resident size before each upload, its peak during
// the upload, and the growth of the large upload against the small one.
#include "backend/clip_upload.hpp"
#include "fakes/fake_backend.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(std::string(key).size())) / 1024.0;  // kB
        }
    }
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double before;
    double peak;
};

Figures upload_once(cq::Runtime& rt, cq::test::FakeBackend& fake, std::uint64_t size) {
    char tmpl[] = "/tmp/cq-bench-clip-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::perror("clip file");
        std::exit(1);
    }
    ::close(fd);
    reset_peak();
    double before = status_mib("VmRSS:");
    cq::BackendCall call{rt.http(), rt.blocking_pool(), fake.base_url(), "bench-token",
                         cq::kUploadTimeouts};
    auto result =
        asio::co_spawn(rt.executor(), cq::analyze_clip(call, tmpl, std::string("bench-session")),
                       asio::use_future)
            .get();
    double peak = status_mib("VmHWM:");
    std::filesystem::remove(tmpl);
    if (!result) {
        std::fprintf(stderr, "upload failed: %s\n", result.error().c_str());
        std::exit(1);
    }
    return {before, peak};
}

void BM_ClipUploadPeakMemory(benchmark::State& state) {
    cq::Runtime rt(2);
    cq::test::FakeBackend fake;
    fake.set_body_limit(0);
    fake.route("POST", "/api/analyze",
               cq::test::FakeReply::json(
                   200, R"({"analysis":{"primary_error":"E1","error_name":"n","block":"b"},)"
                        R"("game":"g"})"));
    fake.route("POST", "/api/save-analysis", cq::test::FakeReply::json(200, "{}"));
    // A first upload warms up what every upload shares (connections, TLS state, allocator
    // arenas), so the comparison sees only what the clip's size adds.
    upload_once(rt, fake, 1ull << 20);
    Figures small{}, large{};
    for (auto _ : state) {
        small = upload_once(rt, fake, 1ull << 20);
        large = upload_once(rt, fake, 256ull << 20);
    }
    // The fake must have received every byte of both clips: the two bodies differ by exactly
    // the clips' difference (the form around them is the same length).
    std::vector<std::uint64_t> bodies;
    for (const auto& r : fake.requests()) {
        if (r.path == "/api/analyze")
            bodies.push_back(r.body_size);
    }
    if (bodies.size() != 3 || bodies[2] - bodies[1] != (256ull << 20) - (1ull << 20)) {
        std::fprintf(stderr, "the fake backend did not receive every byte of the clips\n");
        std::exit(1);
    }
    double small_growth = small.peak - small.before;
    double large_growth = large.peak - large.before;
    state.counters["rss_before_MiB"] = large.before;
    state.counters["rss_peak_MiB"] = large.peak;
    state.counters["growth_MiB"] = large_growth;
    state.counters["growth_vs_1MiB_clip"] = small_growth > 0 ? large_growth / small_growth : 0;
    std::printf(
        "256 MiB clip: resident %.1f MiB before, peak %.1f MiB (+%.1f MiB); "
        "1 MiB clip: +%.1f MiB\n",
        large.before, large.peak, large_growth, small_growth);
}
BENCHMARK(BM_ClipUploadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
