// The JSON readers on the inputs that bound them: the OBS message reader on a screenshot
// answer (one long text, read twice a second during a game) and on a long scene list, and the
// command-line reader on objects of many keys, distinct or repeated (its time must grow
// linearly with the number of keys).
//
//   build/bench/bench_json_readers [--benchmark_filter=REGEX]
#include "capture/obs_message.hpp"
#include "json/bounded_parse.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// A screenshot answer as OBS sends it: about 1.3 MB, nearly all of it one base64 text.
std::string screenshot_answer() {
    std::string data(1'300'000, 'A');
    std::uint32_t state = 7;
    for (char& c : data) {
        state = state * 1664525u + 1013904223u;
        c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[state >> 26];
    }
    return R"({"d":{"requestId":"42","requestStatus":{"code":100,"result":true},)"
           R"("requestType":"GetSourceScreenshot","responseData":{"imageData":")"
           "data:image/png;base64," +
           data + R"("}},"op":7})";
}

std::string scene_list_answer(int scenes) {
    std::string list;
    for (int i = 0; i < scenes; ++i) {
        list += fmt::format(R"({}{{"sceneIndex":{},"sceneName":"Escena {}","sceneUuid":)"
                            R"("6c5b3e0e-53c1-4d7e-9a42-{:012d}"}})",
                            i == 0 ? "" : ",", i, i, i);
    }
    return R"({"op":7,"d":{"requestType":"GetSceneList","requestId":"3",)"
           R"("requestStatus":{"result":true,"code":100},"responseData":{)"
           R"("currentProgramSceneName":"Escena 0","scenes":[)" +
           list + "]}}}";
}

void read_obs(benchmark::State& state, const std::string& message) {
    const std::string padded = message + std::string(cq::kObsMessagePadding, ' ');
    cq::ObsMessageReader reader;
    for (auto _ : state) {
        auto msg = reader.read(std::string_view(padded.data(), message.size()));
        if (!msg) {
            throw std::runtime_error("message refused");
        }
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_ObsScreenshotAnswer(benchmark::State& state) {
    read_obs(state, screenshot_answer());
}
BENCHMARK(BM_ObsScreenshotAnswer)->Unit(benchmark::kMicrosecond);

void BM_ObsSceneList(benchmark::State& state) {
    read_obs(state, scene_list_answer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ObsSceneList)->Arg(5'000)->Unit(benchmark::kMillisecond);

// A bridge message whose arguments hold `keys` members, named from `distinct` different keys.
std::string many_keys_message(std::int64_t keys, std::int64_t distinct) {
    std::string text = R"({"cmd":"get_profile","args":{)";
    for (std::int64_t i = 0; i < keys; ++i) {
        text += fmt::format(R"({}"k{}":{})", i == 0 ? "" : ",", i % distinct, i);
    }
    return text + "}}";
}

void read_bridge(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto parsed = cq::json::parse_json_bounded(text);
        if (!parsed) {
            throw std::runtime_error(parsed.error());
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
}

void BM_BridgeDistinctKeys(benchmark::State& state) {
    read_bridge(state, many_keys_message(state.range(0), state.range(0)));
}
BENCHMARK(BM_BridgeDistinctKeys)
    ->Arg(12'500)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Every key given a hundred times.
void BM_BridgeRepeatedKeys(benchmark::State& state) {
    read_bridge(state, many_keys_message(state.range(0), state.range(0) / 100));
}
BENCHMARK(BM_BridgeRepeatedKeys)
    ->Arg(12'500)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
