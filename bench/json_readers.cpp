// The JSON readers on the inputs that bound them: the OBS message reader on a screenshot
// answer (one long text, read twice a second during a game), on a long scene list and on an
// event of keys chosen to collide under the standard hash, and the command-line reader on
// objects of many keys, distinct, repeated or colliding (its time must grow as n log n with the
// number of keys, whatever the keys).
//
//   build/bench/bench_json_readers [--benchmark_filter=REGEX]
#include "capture/obs_message.hpp"
#include "json/bounded_parse.hpp"
#include "support/test_support.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using cq::test::colliding_keys;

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

std::string object_of(const std::vector<std::string>& keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        text += fmt::format(R"({}"{}":0)", i == 0 ? "" : ",", keys[i]);
    }
    return text + "}";
}

std::string colliding_object(std::int64_t keys) {
    const auto n = static_cast<std::size_t>(keys);
    return object_of(colliding_keys(n, std::bit_ceil(2 * n), 4'096));
}

std::string plain_object(std::int64_t keys) {
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < keys; ++i) {
        names.push_back(fmt::format("k{:x}", i));
    }
    return object_of(names);
}

// An event of about 1 MiB: 65,536 members.
void BM_ObsEventCollidingKeys(benchmark::State& state) {
    read_obs(state, R"({"op":5,"d":{"eventType":"Keys","eventIntent":1,"eventData":)" +
                        colliding_object(65'536) + "}}");
}
BENCHMARK(BM_ObsEventCollidingKeys)->Unit(benchmark::kMillisecond);

void BM_ObsEventPlainKeys(benchmark::State& state) {
    read_obs(state, R"({"op":5,"d":{"eventType":"Keys","eventIntent":1,"eventData":)" +
                        plain_object(65'536) + "}}");
}
BENCHMARK(BM_ObsEventPlainKeys)->Unit(benchmark::kMillisecond);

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
    ->Complexity(benchmark::oNLogN);

// Every key given a hundred times.
void BM_BridgeRepeatedKeys(benchmark::State& state) {
    read_bridge(state, many_keys_message(state.range(0), state.range(0) / 100));
}
BENCHMARK(BM_BridgeRepeatedKeys)
    ->Arg(12'500)
    ->Arg(50'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_BridgeCollidingKeys(benchmark::State& state) {
    read_bridge(state, R"({"cmd":"get_profile","args":)" + colliding_object(state.range(0)) + "}");
}
BENCHMARK(BM_BridgeCollidingKeys)
    ->Arg(16'384)
    ->Arg(65'536)
    ->Arg(262'144)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
