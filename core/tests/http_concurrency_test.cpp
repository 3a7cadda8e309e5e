// Backend calls never wait for one another: slow or silent uploads hold neither the other
// commands nor the blocking pool, and each call's time limit runs from its own start.

#include "app/dispatcher.hpp"
#include "fakes/fake_backend.hpp"
#include "game/upload_tasks.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace cq {
namespace {

using test::FakeBackend;
using test::FakeReply;
using Clock = std::chrono::steady_clock;

constexpr int kClips = 8;

// A page call as the shell makes it, answered on a future.
struct PendingCall {
    Clock::time_point started;
    std::future<CommandResult> answer;
};

class SlowBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVANTIQUELL_API_URL", backend.base_url().c_str(), 1);
        setenv("CORVANTIQUELL_AUTH_URL", auth.base_url().c_str(), 1);
        setenv("CORVANTIQUELL_DATA_DIR", (dir.path() / "data").c_str(), 1);
        state = std::make_shared<AppState>(*rt, Session{"tok", "ref"});
        dispatcher = std::make_unique<Dispatcher>(state);
        for (int i = 0; i < kClips; ++i) {
            auto clip = dir.path() / ("clip-" + std::to_string(i) + ".mp4");
            test::write_file(clip, std::string(20000, static_cast<char>('a' + i)));
            clips.push_back(clip);
        }
    }
    void TearDown() override {
        dispatcher.reset();
        state.reset();
        rt.reset();  // drops the transfers still under way before the fakes go
        unsetenv("CORVANTIQUELL_API_URL");
        unsetenv("CORVANTIQUELL_AUTH_URL");
        unsetenv("CORVANTIQUELL_DATA_DIR");
    }

    // Saves the clips at once and hands them to their upload tasks, as after a replay save.
    void upload_all_clips() {
        state->session_state.lock_blocking()->pending_clips = clips;
        auto started =
            asio::co_spawn(rt->executor(), spawn_pending_uploads(state, std::string("sid"), 1),
                           asio::use_future)
                .get();
        ASSERT_EQ(started, static_cast<std::size_t>(kClips));
    }

    PendingCall invoke(std::string_view name, const Json& args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        PendingCall call{Clock::now(), promise->get_future()};
        EXPECT_TRUE(dispatcher->invoke(
            name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); }));
        return call;
    }

    // Waits for the answer; gives it with the time it took from the call.
    static std::pair<CommandResult, Clock::duration> answer(PendingCall& call) {
        if (call.answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {std::unexpected(std::string("no answer")), 60s};
        }
        auto result = call.answer.get();
        return {std::move(result), Clock::now() - call.started};
    }

    std::size_t analyze_requests() const {
        std::size_t n = 0;
        for (const auto& r : backend.requests()) {
            n += r.path == "/api/analyze" ? 1 : 0;
        }
        return n;
    }

    FakeBackend backend;
    FakeBackend auth;
    test::TempDir dir;
    std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(2);
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
    std::vector<std::filesystem::path> clips;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST_F(SlowBackend, HeldAnalysesDelayNoOtherCall) {
    // Held far longer than the test: whatever waited for them would not finish in it, so the
    // checks below are on what finished while all of them were still held, not on the clock.
    FakeReply held = FakeReply::json(200, R"({"analysis":{},"game":"valorant"})");
    held.delay = 10min;
    backend.route("POST", "/api/analyze", held);
    backend.route("GET", "/api/profile",
                  FakeReply::json(200, R"({"email":"a@b.c","plan":"free","daily_limit":2,)"
                                       R"("used_today":0})"));
    auth.route("POST", "/auth/v1/token",
               FakeReply::json(200, R"({"access_token":"new","refresh_token":"r"})"));

    auto t0 = Clock::now();
    upload_all_clips();
    // All eight are sent while the first is held.
    backend.wait_for_requests(kClips, 60s);
    auto all_in = Clock::now() - t0;
    ASSERT_EQ(analyze_requests(), static_cast<std::size_t>(kClips));
    RecordProperty("eight_uploads_received_s", std::to_string(seconds(all_in)));

    auto profile_call = invoke("get_profile");
    auto login_call = invoke("login", Json({{"email", "a@b.c"}, {"password", "pw"}}));
    auto [profile, profile_time] = answer(profile_call);
    auto [login, login_time] = answer(login_call);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->dump(), R"({"email":"a@b.c","plan":"free","daily_limit":2,"used_today":0})");
    ASSERT_TRUE(login.has_value()) << login.error();
    RecordProperty("get_profile_s", std::to_string(seconds(profile_time)));
    RecordProperty("login_s", std::to_string(seconds(login_time)));

    // The engine's file preparation shares the blocking pool; nothing of HTTP is in it.
    auto job = [] { return 7; };
    auto ran = asio::co_spawn(rt->executor(), run_blocking(rt->blocking_pool(), std::move(job)),
                              asio::use_future);
    ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 7);
    // All of it while the uploads were still waiting for their answers.
    EXPECT_EQ(rt->http().in_flight(), static_cast<std::size_t>(kClips));
}

TEST_F(SlowBackend, SilentServerGivesUpAtFifteenSecondsEvenBehindStalledUploads) {
    FakeReply silent;
    silent.mode = FakeReply::Mode::StallHead;
    backend.route("POST", "/api/analyze", silent);
    backend.route("GET", "/api/profile", silent);
    auth.route("POST", "/auth/v1/token", silent);

    upload_all_clips();
    ASSERT_TRUE(backend.wait_for_requests(kClips, 5s));

    auto profile_call = invoke("get_profile");
    auto login_call = invoke("login", Json({{"email", "a@b.c"}, {"password", "pw"}}));
    auto [profile, profile_time] = answer(profile_call);
    auto [login, login_time] = answer(login_call);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(),
              "no se pudo contactar con el backend: error sending request for url (" +
                  backend.base_url() + "/api/profile)");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(),
              "no se pudo contactar con el servidor: error sending request for url (" +
                  auth.base_url() + "/auth/v1/token?grant_type=password)");
    for (auto took : {profile_time, login_time}) {
        EXPECT_GT(took, 14500ms) << seconds(took) << " s";
        EXPECT_LT(took, 17s) << seconds(took) << " s";
    }
    RecordProperty("silent_get_profile_s", std::to_string(seconds(profile_time)));
    RecordProperty("silent_login_s", std::to_string(seconds(login_time)));
    EXPECT_EQ(rt->http().in_flight(), static_cast<std::size_t>(kClips));
}

}  // namespace
}  // namespace cq
