/*
 * Tests how the recording engine's record directory is handed over to the program's clips folder
 * and given back at exit, against a FakeObs server. Each test points CORVANTIQUELL_DATA_DIR at a
 * temporary base, builds a fresh AppState and connects an ObsClient. point_recording_to_clips and
 * restore_recording_dir run as coroutines on the Runtime, and the test thread blocks on a future
 * while stdout and stderr are captured. The two steps share AppState's original_record_dir and
 * obs_client slots and the obs-record-dir.txt file under the data dir. The tests check those, the
 * requests the fake received and the exact log lines.
 */
#include "capture/record_dir.hpp"
#include "app/record_dir_file.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace cq {
namespace {

using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsRule;

// Text captured from stdout and stderr while one step ran.
struct Output {
    std::string out, err;
};

class RecordDir : public ::testing::Test {
  protected:
    // Set before AppState is built and before any step runs, because the clips folder and the
    // saved-folder file are expected under base/Corvantiquell; the overwrite flag replaces a value
    // left by an earlier test.
    void SetUp() override {
        setenv("CORVANTIQUELL_DATA_DIR", base.c_str(), 1);
        fs::create_directories(base / "Corvantiquell");
        state = std::make_shared<AppState>(rt.executor(), rt.blocking_pool(), std::nullopt);
        // connect_obs is a coroutine; co_spawn with use_future plus get() blocks this thread until
        // it ends on the runtime's executor.
        auto c = asio::co_spawn(rt.executor(), connect_obs("127.0.0.1", fake.port(), std::nullopt),
                                asio::use_future)
                     .get();
        ASSERT_TRUE(c.has_value());
        client = *c;
        // The fake starts out recording into users_dir, the folder a hand-over with users_obs set
        // should learn.
        fake.update_state([&](test::FakeObsState& s) { s.record_directory = users_dir; });
    }
    // Capture must begin before f runs and be collected after it, otherwise the step's lines go to
    // the terminal and the comparisons see empty text.
    template <class F>
    Output capture(F&& f) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        f();
        Output o;
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }
    // users_obs false is the packaged-engine path, which never reads the engine's folder; true
    // learns and remembers the user's folder.
    Output hand_over(bool users_obs) {
        return capture([&] {
            asio::co_spawn(rt.executor(), point_recording_to_clips(*client, *state, users_obs),
                           asio::use_future)
                .get();
        });
    }
    Output restore() {
        return capture([&] {
            asio::co_spawn(rt.executor(), restore_recording_dir(state), asio::use_future).get();
        });
    }
    // lock_blocking returns a guard; dereferencing copies the optional out before the guard is
    // released at the end of the statement.
    std::optional<std::string> remembered() { return *state->original_record_dir.lock_blocking(); }
    std::size_t count(std::string_view type) { return fake.requests_of(type).size(); }

    // Members are destroyed in reverse order, so client, state, runtime and fake all go before tmp
    // removes the directory they use.
    test::TempDir tmp;
    fs::path base = tmp.path() / "base";
    fs::path clips = base / "Corvantiquell" / "clips";
    fs::path file = base / "Corvantiquell" / "obs-record-dir.txt";
    // A non-ASCII folder name checks that the learned path is kept byte for byte.
    std::string users_dir = "/home/user/Vídeos";
    FakeObs fake;
    Runtime rt{2};
    std::shared_ptr<AppState> state;
    std::shared_ptr<ObsClient> client;
};

TEST_F(RecordDir, PackagedEngineIsPointedEveryTimeAndNothingIsRemembered) {
    for (int i = 0; i < 2; ++i) {
        auto o = hand_over(false);
        EXPECT_EQ(o.out, "[capture] OBS grabará los clips en " + clips.string() + "\n");
        EXPECT_EQ(o.err, "");
    }
    // The packaged engine is pointed on every hand-over but never asked for its folder, so nothing
    // is learned or saved to the file.
    EXPECT_EQ(count("GetRecordDirectory"), 0u);
    EXPECT_EQ(count("SetRecordDirectory"), 2u);
    EXPECT_EQ(fake.state().record_directory, clips.string());
    EXPECT_FALSE(remembered());
    EXPECT_FALSE(fs::exists(file));

    *state->obs_client.lock_blocking() = client;
    // Even with nothing remembered, the exit deletes unsaved clips; the Set count stays 2 because
    // there is no folder to give back.
    test::write_file(clips / "a.mp4", "a");
    auto o = restore();
    EXPECT_EQ(o.out, "[clips] 1 clip(s) sin guardar borrados de " + clips.string() + "\n");
    EXPECT_EQ(count("SetRecordDirectory"), 2u);
}

TEST_F(RecordDir, UsersFolderIsLearnedOnceAndGivenBackAtExit) {
    auto o = hand_over(true);
    EXPECT_EQ(o.out, "[capture] OBS grabará los clips en " + clips.string() + "\n");
    EXPECT_EQ(remembered(), users_dir);
    EXPECT_EQ(test::read_file(file), users_dir);
    // The second hand-over uses the remembered folder, so the read count stays 1 while the engine
    // is still pointed again.
    hand_over(true);
    EXPECT_EQ(count("GetRecordDirectory"), 1u);
    EXPECT_EQ(count("SetRecordDirectory"), 2u);

    *state->obs_client.lock_blocking() = client;
    // Three files with mixed extensions are all counted as unsaved clips and deleted after the
    // folder is given back.
    for (const char* name : {"a.mp4", "b.mp4", "c.mkv"}) {
        test::write_file(clips / name, "x");
    }
    auto exit = restore();
    EXPECT_EQ(exit.out, "[capture] directorio de grabación de OBS devuelto a " + users_dir +
                            "\n[clips] 3 clip(s) sin guardar borrados de " + clips.string() + "\n");
    EXPECT_EQ(fake.state().record_directory, users_dir);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(remembered());
    // A second exit finds nothing to give back and nothing to delete.
    auto again = restore();
    EXPECT_EQ(again.out + again.err, "");
}

TEST_F(RecordDir, ObsAlreadyOnTheClipsFolderRecoversTheSavedFolder) {
    fs::create_directories(clips);
    // The engine reports the clips folder with a trailing slash; it is still recognised as the
    // clips folder and is not learned as the user's.
    fake.update_state([&](test::FakeObsState& s) { s.record_directory = clips.string() + "/"; });
    // Without a saved folder: nothing remembered, nothing printed, asked again next time.
    auto none = hand_over(true);
    EXPECT_EQ(none.out, "[capture] OBS grabará los clips en " + clips.string() + "\n");
    EXPECT_FALSE(remembered());
    hand_over(true);
    EXPECT_EQ(count("GetRecordDirectory"), 2u);

    // Surrounding spaces and the newline are trimmed from the remembered value, but the file
    // itself is left exactly as written.
    test::write_file(file, "  /srv/grabaciones\n");
    auto o = hand_over(true);
    EXPECT_EQ(o.out,
              "[capture] OBS venía apuntando a la carpeta de clips (cierre sucio anterior); se "
              "recupera /srv/grabaciones como directorio del usuario\n[capture] OBS grabará los "
              "clips en " +
                  clips.string() + "\n");
    EXPECT_EQ(remembered(), "/srv/grabaciones");
    EXPECT_EQ(test::read_file(file), "  /srv/grabaciones\n");
}

TEST_F(RecordDir, UnreadableFolderFallsBackToTheSavedOne) {
    // A rule that makes every GetRecordDirectory fail with a refusal.
    fake.add_rule(FakeObsRule{"GetRecordDirectory", FakeObsFault::refuse(600, "no"), Json(), -1});
    auto without = hand_over(true);
    EXPECT_EQ(without.err, "[capture] no se pudo leer el directorio de grabación de OBS: " +
                               ObsError::request_failed(600, "no").text() + "\n");
    EXPECT_FALSE(remembered());
    test::write_file(file, "/srv/d");
    // After the failed read, the hand-over falls back to the saved file; both hand-overs still
    // point the engine, giving two Set requests.
    hand_over(true);
    EXPECT_EQ(remembered(), "/srv/d");
    EXPECT_EQ(count("SetRecordDirectory"), 2u);
}

TEST_F(RecordDir, UncreatableClipsFolderTouchesNothing) {
    // A regular file where the clips folder should be makes it uncreatable, so nothing is read or
    // sent.
    test::write_file(base / "Corvantiquell" / "clips", "a file, not a folder");
    auto o = hand_over(true);
    EXPECT_EQ(o.out, "");
    // rfind at position 0 is a starts-with test, since the error text that follows comes from the
    // file system.
    EXPECT_EQ(o.err.rfind("[capture] no se pudo preparar la carpeta de clips: ", 0), 0u) << o.err;
    EXPECT_EQ(count("GetRecordDirectory") + count("SetRecordDirectory"), 0u);
    EXPECT_FALSE(remembered());
}

TEST_F(RecordDir, RefusedPointingIsLoggedAndTheFolderKept) {
    // The refused Set leaves the learned folder both remembered and on disk, so a later exit can
    // still try to give it back.
    fake.add_rule(FakeObsRule{"SetRecordDirectory", FakeObsFault::refuse(600, "no"), Json(), -1});
    auto o = hand_over(true);
    EXPECT_EQ(o.err, "[capture] no se pudo apuntar OBS a " + clips.string() + ": " +
                         ObsError::request_failed(600, "no").text() + "\n");
    EXPECT_EQ(remembered(), users_dir);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(RecordDir, ExitKeepsTheFileWhenTheFolderCannotBeGivenBack) {
    hand_over(true);
    struct Case {
        std::optional<FakeObsFault> fault;
        bool client_held;
        std::string err;
    };
    std::vector<Case> cases = {
        {FakeObsFault::refuse(600, "no"), true,
         "[capture] no se pudo devolver el directorio de grabación de OBS a " + users_dir + ": " +
             ObsError::request_failed(600, "no").text() + "\n"},
        {FakeObsFault::no_answer(), true,
         "[capture] OBS no respondió al devolver el directorio de grabación a " + users_dir +
             "; se deja como está\n"},
        {std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        // Clears the previous case's fault; the remembered folder and client slot are reset too,
        // because each restore clears what it finds remembered.
        fake.clear_rules();
        if (c.fault) {
            fake.add_rule(FakeObsRule{"SetRecordDirectory", *c.fault, Json(), -1});
        }
        *state->original_record_dir.lock_blocking() = users_dir;
        *state->obs_client.lock_blocking() = c.client_held ? client : nullptr;
        auto start = std::chrono::steady_clock::now();
        auto o = restore();
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        // Even a Set that gets no answer must not hold the exit anywhere near 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // In every case the folder was not confirmed as given back, so the file stays for a later
        // run.
        EXPECT_EQ(test::read_file(file), users_dir);
    }
}

TEST_F(RecordDir, ExitWaitsForTheConnectionOnlyFiveSeconds) {
    hand_over(true);
    // The guard stays alive across restore, so the exit cannot take the client slot.
    auto held = state->obs_client.lock_blocking();
    *held = client;
    test::write_file(clips / "a.mp4", "a");
    auto start = std::chrono::steady_clock::now();
    auto o = restore();
    // The exit gives up on the slot after at least five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    // Handled as when no client is held: nothing sent, the file kept, the clips deleted.
    EXPECT_EQ(o.out, "[clips] 1 clip(s) sin guardar borrados de " + clips.string() + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(fs::exists(file));
    // Once released, the lock must be reachable again; a restore still waiting on it would hold it
    // and stop the coroutine below from finishing within 10 s.
    held.unlock();
    // The abandoned wait lets go of the lock once it gets it.
    auto take = [](std::shared_ptr<AppState> s) -> asio::awaitable<bool> {
        auto slot = co_await s->obs_client.lock();
        co_return true;
    };
    EXPECT_TRUE(asio::co_spawn(rt.executor(), take(state), asio::use_future).wait_for(10s) ==
                std::future_status::ready);
}

}  // namespace
}  // namespace cq
