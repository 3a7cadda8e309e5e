/*
 * Covers the same hand-over and exit as the record-dir tests with a FakeObs built per test from
 * options: engine profile, starting record folder and fault rules. EnvVar members fix the data dir
 * and clear the OBS_WS_* variables for the fixture's lifetime, and restore the old values
 * afterwards. Each step runs to completion on the Runtime through run, while logged captures its
 * stdout and stderr. State flows through AppState's original_record_dir and obs_client slots and
 * the saved-folder file. Tests check the folders sent with SetRecordDirectory, the number of
 * GetRecordDirectory reads, the log lines and which clips survive the exit.
 */
#include "capture/recording_folder.hpp"
#include "capture/obs_client.hpp"
#include "fakes/fake_obs.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/clips_cleanup.hpp"
#include "state/folders.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace cq {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::FakeObs;
using test::FakeObsFault;
using test::FakeObsOptions;
using test::FakeObsProfile;
using test::FakeObsRule;

// Sets an environment variable (or removes it) for one test and puts the old value back.
class EnvVar {
  public:
    // The old value is read before set changes it. old_ stays empty when the variable was unset,
    // so the destructor then removes it again.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(old_); }
    // Copying is disabled because each copy's destructor would restore the old value again.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    // An empty optional removes the variable instead of setting it to an empty string.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Kept as a raw pointer; every caller passes a string literal, which lives for the whole
    // program.
    const char* name_;
    std::optional<std::string> old_;
};

struct Logs {
    std::string out;
    std::string err;
};

// Where the user's OBS records before the program takes over.
const std::string kUsersFolder = "/home/jugador/Vídeos/OBS";

class RecordingFolderTest : public ::testing::Test {
  protected:
    // test::run_on drives the awaitable to its end on rt and hands back its result.
    template <class T>
    T run(asio::awaitable<T> aw) {
        return test::run_on(rt, std::move(aw));
    }
    // The step's own result is dropped; only what it printed is returned.
    template <class T>
    Logs logged(asio::awaitable<T> aw) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        run(std::move(aw));
        Logs logs;
        logs.out = ::testing::internal::GetCapturedStdout();
        logs.err = ::testing::internal::GetCapturedStderr();
        return logs;
    }
    // On failure the error text is recorded and nullptr returned, so the caller's ASSERT_TRUE ends
    // the test.
    std::shared_ptr<ObsClient> connect(const FakeObs& fake) {
        ObsConnectOptions options;
        options.obs_version = VersionRequirement::at_least(0);  // the 29.x profile too
        auto c = run(connect_obs("127.0.0.1", fake.port(), std::nullopt, options));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c ? *c : nullptr;
    }
    // Obs32 is the default profile; tests pass Obs29 explicitly for an engine without
    // SetRecordDirectory.
    FakeObsOptions obs_recording_into(std::string folder,
                                      FakeObsProfile profile = FakeObsProfile::Obs32) {
        FakeObsOptions o;
        o.profile = profile;
        o.record_directory = std::move(folder);
        return o;
    }

    Logs point(ObsClient& client, bool users_obs) {
        return logged(point_recording_to_clips(client, *state, users_obs));
    }
    Logs restore() { return logged(restore_recording_dir(state)); }

    void hold_client(std::shared_ptr<ObsClient> client) {
        *state->obs_client.lock_blocking() = std::move(client);
    }
    std::optional<std::string> remembered() { return *state->original_record_dir.lock_blocking(); }
    void remember(std::string folder) { *state->original_record_dir.lock_blocking() = folder; }

    // The folders sent with SetRecordDirectory, in order.
    static std::vector<std::string> folders_set(const FakeObs& fake) {
        std::vector<std::string> out;
        for (const auto& r : fake.requests_of("SetRecordDirectory")) {
            // at() throws if a request lacks recordDirectory, which would fail the test rather
            // than record a bogus folder.
            out.push_back(r.request_data.at("recordDirectory").get<std::string>());
        }
        return out;
    }
    static std::size_t reads(const FakeObs& fake) {
        return fake.requests_of("GetRecordDirectory").size();
    }

    // Tests append "\n" themselves, because this line is sometimes preceded by others in the same
    // output.
    std::string pointed_line() const { return "[capture] OBS grabará los clips en " + clips_text; }

    // Members initialise in declaration order, so the EnvVars take effect before rt and state
    // exist. In reverse, state and rt go before the variables are restored and tmp is removed.
    test::TempDir tmp;
    fs::path base = tmp.path() / "datos";
    fs::path clips = base / "Corvantiquell" / "clips";
    fs::path file = base / "Corvantiquell" / "obs-record-dir.txt";
    std::string clips_text = clips.string();
    EnvVar data_dir{"CORVANTIQUELL_DATA_DIR", base.string()};
    // Cleared so connection settings from the surrounding environment do not reach the code under
    // test; some tests set host explicitly.
    EnvVar host{"OBS_WS_HOST", std::nullopt};
    EnvVar port{"OBS_WS_PORT", std::nullopt};
    EnvVar password{"OBS_WS_PASSWORD", std::nullopt};
    Runtime rt{2};
    // Built with the runtime already running, after the data-dir variable is in place.
    std::shared_ptr<AppState> state = std::make_shared<AppState>(rt, std::nullopt);
};

TEST_F(RecordingFolderTest, PackagedEngineIsPointedAtTheClipsFolderAndNothingIsRemembered) {
    FakeObs fake(obs_recording_into("/engine/own"));
    auto client = connect(fake);
    ASSERT_TRUE(client);

    for (int i = 0; i < 2; ++i) {
        auto logs = point(*client, false);
        EXPECT_EQ(logs.out, pointed_line() + "\n");
        EXPECT_EQ(logs.err, "");
    }
    // The packaged engine is never asked for its folder, yet both hand-overs send the clips
    // folder.
    EXPECT_EQ(reads(fake), 0u);
    EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text, clips_text}));
    EXPECT_EQ(fake.state().record_directory, clips_text);
    EXPECT_FALSE(remembered());
    EXPECT_FALSE(fs::exists(file));

    // At exit nothing is sent and every unsaved clip goes.
    hold_client(client);
    // Three clips in the folder, none registered as saved by the program.
    for (const char* name : {"Replay 1.mkv", "Replay 2.mkv", "Replay 3.mkv"}) {
        test::write_file(clips / name, "clip");
    }
    auto logs = restore();
    EXPECT_EQ(logs.out, "[clips] 3 clip(s) sin guardar borrados de " + clips_text + "\n");
    EXPECT_EQ(logs.err, "");
    // Still two Set requests: with nothing remembered, the exit sends nothing.
    EXPECT_EQ(folders_set(fake).size(), 2u);
    EXPECT_TRUE(fs::is_empty(clips));

    // An empty folder gives no line.
    logs = restore();
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "");
}

TEST_F(RecordingFolderTest, UsersFolderIsLearnedOnceAndGivenBackAtExit) {
    // host is set for this test only; the fixture's EnvVar puts the variable back afterwards.
    host.set("127.0.0.1");
    FakeObs fake(obs_recording_into(kUsersFolder));
    auto client = connect(fake);
    ASSERT_TRUE(client);

    auto logs = point(*client, true);
    EXPECT_EQ(logs.out, pointed_line() + "\n");
    EXPECT_EQ(logs.err, "");
    // One read learns the user's folder, which is both remembered and written to the file.
    EXPECT_EQ(reads(fake), 1u);
    EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text}));
    EXPECT_EQ(remembered(), kUsersFolder);
    EXPECT_EQ(test::read_file(file), kUsersFolder);

    // Later hand-overs of the run only point OBS at the clips folder.
    test::write_file(file, "left alone");
    // The file now holds a marker, so seeing it unchanged shows later hand-overs neither read nor
    // rewrite the file.
    logs = point(*client, true);
    EXPECT_EQ(logs.out, pointed_line() + "\n");
    EXPECT_EQ(reads(fake), 1u);
    EXPECT_EQ(folders_set(fake).size(), 2u);
    EXPECT_EQ(test::read_file(file), "left alone");
    EXPECT_EQ(remembered(), kUsersFolder);

    // At exit: the folder goes back, the file goes, and only the clip this run saved is deleted.
    hold_client(client);
    test::write_file(clips / "Replay 1.mkv", "saved by the program");
    test::write_file(clips / "my own.mkv", "recorded by the user");
    // Registers "Replay 1.mkv" as a clip this run saved, so the exit deletes it and leaves "my
    // own.mkv", logging one line for each group.
    run(remember_saved_clip(*state, clips / "Replay 1.mkv"));
    logs = restore();
    EXPECT_EQ(logs.out, "[capture] directorio de grabación de OBS devuelto a " + kUsersFolder +
                            "\n" + "[clips] 1 fichero(s) que no guardó el programa se dejan en " +
                            clips_text + "\n" + "[clips] 1 clip(s) sin guardar borrados de " +
                            clips_text + "\n");
    EXPECT_EQ(logs.err, "");
    EXPECT_EQ(folders_set(fake).back(), kUsersFolder);
    EXPECT_EQ(fake.state().record_directory, kUsersFolder);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(remembered());
    EXPECT_TRUE(fs::exists(clips / "my own.mkv"));

    // A second exit finds nothing remembered and sends nothing.
    auto sent = fake.requests().size();
    // Nothing is remembered after the first exit, so no request may reach the fake.
    restore();
    EXPECT_EQ(fake.requests().size(), sent);
}

TEST_F(RecordingFolderTest, ObsLeftOnTheClipsFolderRecoversTheSavedFolder) {
    // Each pass wipes base, starts a fresh fake and clears the remembered slot, so the two cases
    // share no state.
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "with a saved folder" : "without a saved folder");
        fs::remove_all(base);
        FakeObs fake(obs_recording_into(clips_text));
        auto client = connect(fake);
        ASSERT_TRUE(client);
        *state->original_record_dir.lock_blocking() = std::nullopt;
        fs::create_directories(file.parent_path());
        if (saved) {
            // The saved value carries a newline; the remembered copy is trimmed and the file keeps
            // the newline.
            test::write_file(file, kUsersFolder + "\n");
        }

        auto logs = point(*client, true);
        EXPECT_EQ(logs.err, "");
        if (saved) {
            EXPECT_EQ(logs.out,
                      "[capture] OBS venía apuntando a la carpeta de clips (cierre sucio "
                      "anterior); se recupera " +
                          kUsersFolder + " como directorio del usuario\n" + pointed_line() + "\n");
            EXPECT_EQ(remembered(), kUsersFolder);
            EXPECT_EQ(test::read_file(file), kUsersFolder + "\n");
        } else {
            EXPECT_EQ(logs.out, pointed_line() + "\n");
            EXPECT_FALSE(remembered());
            // The engine's own folder is the clips folder, which is not learned, so no file is
            // written either.
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text}));

        // Nothing remembered: the next hand-over asks OBS again.
        point(*client, true);
        // With a saved folder the recovered value is remembered and the next hand-over does not
        // ask again (1 read); without one, it asks each time (2 reads).
        EXPECT_EQ(reads(fake), saved ? 1u : 2u);
    }
}

TEST_F(RecordingFolderTest, ASavedFolderFileThatIsNotASmallRegularOneNeverHoldsTheHandOver) {
    host.set("127.0.0.1");
    for (bool on_clips : {false, true}) {
        for (test::OddFile kind : test::kOddFiles) {
            SCOPED_TRACE(test::odd_file_name(kind) + (on_clips ? ", OBS on the clips folder" : ""));
            fs::remove_all(base);
            fs::create_directories(file.parent_path());
            // test::make_odd_file puts one of the kOddFiles kinds at the saved-folder path.
            test::make_odd_file(file, kind);
            *state->original_record_dir.lock_blocking() = std::nullopt;
            FakeObs fake(obs_recording_into(on_clips ? clips_text : kUsersFolder));
            auto client = connect(fake);
            ASSERT_TRUE(client);
            // test::ends_without_waiting requires the hand-over to finish without waiting on that
            // file.
            ASSERT_TRUE(test::ends_without_waiting([&] { point(*client, true); }, file));
            EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text}));
            // On the clips folder the odd file yields nothing to recover. Otherwise the fresh read
            // is remembered and written over the odd file, as read_file then shows.
            if (on_clips) {
                EXPECT_FALSE(remembered());
            } else {
                EXPECT_EQ(remembered(), kUsersFolder);
                EXPECT_EQ(test::read_file(file), kUsersFolder);
            }
        }
    }
}

TEST_F(RecordingFolderTest, UnreadableObsFolderFallsBackToTheSavedOne) {
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "with a saved folder" : "without a saved folder");
        fs::remove_all(base);
        FakeObs fake(obs_recording_into(kUsersFolder));
        // Every read of the engine's folder is refused, so only the saved file can supply a
        // folder.
        fake.add_rule(FakeObsRule("GetRecordDirectory", FakeObsFault::refuse(702, "busy")));
        auto client = connect(fake);
        ASSERT_TRUE(client);
        *state->original_record_dir.lock_blocking() = std::nullopt;
        fs::create_directories(file.parent_path());
        if (saved) {
            test::write_file(file, "/from/an/earlier/run");
        }

        auto logs = point(*client, true);
        EXPECT_EQ(logs.err,
                  "[capture] no se pudo leer el directorio de grabación de OBS: API error: "
                  "RequestProcessingFailed\n");
        EXPECT_EQ(logs.out, pointed_line() + "\n");
        // The saved folder is taken when present; with no file, nothing is remembered.
        EXPECT_EQ(remembered(),
                  saved ? std::optional<std::string>("/from/an/earlier/run") : std::nullopt);
        // Nothing was learned from the engine, so the file exists only if the test wrote it.
        EXPECT_EQ(fs::exists(file), saved);
        EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text}));
    }
}

// A folder OBS names, or the saved file holds, longer than any path is read as unreadable: the
// saved folder (or nothing) stands in, and nothing of the long text is kept or written.
TEST_F(RecordingFolderTest, AFolderLongerThanAnyPathIsUnreadableAndNothingOfItIsKept) {
    // "/" plus 4094 letters gives 4095 bytes, the longest folder still accepted; longest + "a" is
    // 4096 bytes and is refused.
    const std::string longest = "/" + std::string(4094, 'a');
    std::string flood;
    // Grows in two-byte steps until reaching 15 << 20 = 15,728,640 bytes, i.e. 7,864,320
    // repetitions of "/a".
    while (flood.size() < (std::size_t{15} << 20)) {
        flood += "/a";
    }
    struct Case {
        const char* what;
        std::string from_obs;
        std::optional<std::string> saved;  // in the file before the hand-over
        std::optional<std::string> kept;   // remembered afterwards
    };
    const std::vector<Case> cases = {
        {"the longest path", longest, std::nullopt, longest},
        {"one byte more", longest + "a", std::nullopt, std::nullopt},
        {"15 MiB of folders", flood, std::nullopt, std::nullopt},
        {"15 MiB with a saved folder", flood, kUsersFolder, kUsersFolder},
        {"a saved file longer than any path", clips_text, longest + "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        fs::create_directories(file.parent_path());
        if (c.saved) {
            test::write_file(file, *c.saved);
        }
        *state->original_record_dir.lock_blocking() = std::nullopt;
        FakeObs fake(obs_recording_into(c.from_obs));
        auto client = connect(fake);
        ASSERT_TRUE(client);

        auto logs = point(*client, true);
        // Only a reply longer than 4095 bytes is refused, and it is reported as a response that
        // could not be deserialized.
        const bool refused = c.from_obs.size() > longest.size();
        EXPECT_EQ(logs.err, refused ? "[capture] no se pudo leer el directorio de grabación de "
                                      "OBS: the response message could not be deserialized\n"
                                    : "");
        EXPECT_EQ(remembered(), c.kept);
        EXPECT_EQ(folders_set(fake), (std::vector<std::string>{clips_text}));
        // A saved file is never rewritten; otherwise a file appears only when a folder was kept,
        // which is the 4095-byte case alone.
        if (c.saved) {
            EXPECT_EQ(test::read_file(file), *c.saved);
        } else {
            EXPECT_EQ(fs::exists(file), c.kept.has_value());
        }
    }
}

TEST_F(RecordingFolderTest, MissingClipsFolderLeavesObsAlone) {
    // A regular file used as the data dir makes clips_dir() fail; its error text is taken from
    // clips_dir itself so the log can be compared exactly.
    test::write_file(tmp.path() / "not a folder", "");
    data_dir.set((tmp.path() / "not a folder").string());
    auto expected_error = clips_dir();
    ASSERT_FALSE(expected_error);

    FakeObs fake(obs_recording_into(kUsersFolder));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto logs = point(*client, true);
    EXPECT_EQ(logs.err, "[capture] no se pudo preparar la carpeta de clips: " +
                            expected_error.error() + "\n");
    EXPECT_EQ(logs.out, "");
    // Without a clips folder the engine is neither asked nor pointed, so nothing is remembered.
    EXPECT_EQ(reads(fake), 0u);
    EXPECT_TRUE(folders_set(fake).empty());
    EXPECT_FALSE(remembered());

    // At exit the clips step ends quietly.
    logs = restore();
    // With no clips folder the cleanup at exit prints nothing.
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "");
}

TEST_F(RecordingFolderTest, ClipsPathThatIsNotUnicodeIsSentWithReplacementCharacters) {
    // 0xFF is not valid UTF-8; the folder sent and logged carries the UTF-8 replacement character
    // in its place.
    data_dir.set((tmp.path() / "dat\xff").string());
    // A default fake is enough, since the packaged path (users_obs false) never reads the engine's
    // folder.
    FakeObs fake;
    auto client = connect(fake);
    ASSERT_TRUE(client);
    auto logs = point(*client, false);
    std::string lossy = (tmp.path() / "dat\xEF\xBF\xBD" / "Corvantiquell" / "clips").string();
    EXPECT_EQ(logs.out, "[capture] OBS grabará los clips en " + lossy + "\n");
    EXPECT_EQ(folders_set(fake), (std::vector<std::string>{lossy}));
}

TEST_F(RecordingFolderTest, ObsWithoutTheSetterKeepsTheFolderForTheNextRun) {
    // This OBS has no SetRecordDirectory (204).
    FakeObs fake(obs_recording_into(kUsersFolder, FakeObsProfile::Obs29));
    auto client = connect(fake);
    ASSERT_TRUE(client);

    // Pointing fails, but the user's folder was already read, remembered and written to the file.
    auto logs = point(*client, true);
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "[capture] no se pudo apuntar OBS a " + clips_text +
                            ": API error: UnknownRequestType\n");
    EXPECT_EQ(remembered(), kUsersFolder);
    EXPECT_EQ(test::read_file(file), kUsersFolder);

    hold_client(client);
    // The give-back fails too, so the file is kept for the next run, while the in-memory value is
    // still cleared.
    logs = restore();
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "[capture] no se pudo devolver el directorio de grabación de OBS a " +
                            kUsersFolder + ": API error: UnknownRequestType\n");
    EXPECT_EQ(test::read_file(file), kUsersFolder);
    EXPECT_FALSE(remembered());
}

TEST_F(RecordingFolderTest, GivingTheFolderBackAtExit) {
    const std::string timed_out =
        "[capture] OBS no respondió al devolver el directorio de "
        "grabación a " +
        kUsersFolder + "; se deja como está\n";
    const std::string given_back =
        "[capture] directorio de grabación de OBS devuelto a " + kUsersFolder + "\n";
    struct Case {
        const char* name;
        std::optional<FakeObsFault> fault;
        bool client_held;
        std::string out;
        std::string err;
        bool sent;
        bool file_kept;
    };
    // A 300 ms delay still answers within the exit's bound. A refusal or no answer sends the
    // request but keeps the file, and with no client held nothing is sent.
    const Case cases[] = {
        {"answered", std::nullopt, true, given_back, "", true, false},
        {"answered late but in time", FakeObsFault::delayed(300ms), true, given_back, "", true,
         false},
        {"refused", FakeObsFault::refuse(600, "no"), true, "",
         "[capture] no se pudo devolver el directorio de grabación de OBS a " + kUsersFolder +
             ": API error: ResourceNotFound\n",
         true, true},
        {"no answer within 3 s", FakeObsFault::no_answer(), true, "", timed_out, true, true},
        {"no client held", std::nullopt, false, "", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObs fake(obs_recording_into(clips_text));
        if (c.fault) {
            fake.add_rule(FakeObsRule("SetRecordDirectory", *c.fault));
        }
        auto client = connect(fake);
        ASSERT_TRUE(client);
        // A null client stands for having no connection at exit.
        hold_client(c.client_held ? client : nullptr);
        fs::create_directories(file.parent_path());
        test::write_file(file, kUsersFolder);
        remember(kUsersFolder);

        auto logs = restore();
        EXPECT_EQ(logs.out, c.out);
        EXPECT_EQ(logs.err, c.err);
        EXPECT_EQ(folders_set(fake),
                  c.sent ? std::vector<std::string>{kUsersFolder} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(file), c.file_kept);
        // Whatever the outcome, the exit clears the remembered folder.
        EXPECT_FALSE(remembered());
    }
}

TEST_F(RecordingFolderTest, ExitWaitsForTheClientLockButNotForever) {
    FakeObs fake(obs_recording_into(clips_text));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    hold_client(client);
    fs::create_directories(file.parent_path());
    test::write_file(file, kUsersFolder);

    // A task holding the client (a replay save, say) is waited for.
    remember(kUsersFolder);
    {
        // The guard holds the client slot while restore starts on the runtime without blocking
        // this thread.
        auto busy = state->obs_client.lock_blocking();
        ::testing::internal::CaptureStdout();
        auto done = asio::co_spawn(rt.executor(), restore_recording_dir(state), asio::use_future);
        // After 200 ms the exit is still waiting for the slot and has sent nothing.
        EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
        EXPECT_TRUE(folders_set(fake).empty());
        // Releasing the slot lets the waiting exit go on to give the folder back.
        busy.unlock();
        done.get();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[capture] directorio de grabación de OBS devuelto a " + kUsersFolder + "\n");
    }
    EXPECT_EQ(folders_set(fake), (std::vector<std::string>{kUsersFolder}));
    EXPECT_FALSE(fs::exists(file));

    // A lock that never comes: after its bound the exit goes on as without a client.
    test::write_file(file, kUsersFolder);
    remember(kUsersFolder);
    test::write_file(clips / "Replay.mkv", "clip");
    // This guard is never released during the restore, so the exit must give up on the slot.
    auto busy = state->obs_client.lock_blocking();
    auto logs = restore();
    EXPECT_EQ(logs.out, "[clips] 1 clip(s) sin guardar borrados de " + clips_text + "\n");
    EXPECT_EQ(logs.err, "");
    // Still only the earlier request: nothing was sent this time, and the file stays for a later
    // run.
    EXPECT_EQ(folders_set(fake).size(), 1u);
    EXPECT_TRUE(fs::exists(file));
    // Even though nothing was sent, the remembered folder is cleared.
    EXPECT_FALSE(remembered());
}

TEST_F(RecordingFolderTest, ExitWaitsForTheRememberedFolderButNotForever) {
    // A hand-over learning the user's folder holds the remembered folder's lock while OBS keeps
    // its answer (up to the client's 30 s answer limit).
    FakeObs fake(obs_recording_into(kUsersFolder));
    // The read never gets an answer, so point_recording_to_clips keeps waiting while it holds the
    // remembered-folder lock.
    fake.add_rule(FakeObsRule("GetRecordDirectory", FakeObsFault::no_answer()));
    auto client = connect(fake);
    ASSERT_TRUE(client);
    hold_client(client);
    // Started but not awaited; it keeps running while restore competes for the same lock.
    auto pointing = asio::co_spawn(rt.executor(), point_recording_to_clips(*client, *state, true),
                                   asio::use_future);
    // Waiting for the read to reach the fake ensures the hand-over already holds the lock before
    // restore begins.
    ASSERT_TRUE(fake.wait_for_requests("GetRecordDirectory", 1));
    fs::create_directories(clips);
    test::write_file(file, kUsersFolder);
    test::write_file(clips / "Replay.mkv", "clip");

    auto start = std::chrono::steady_clock::now();
    auto logs = restore();
    auto waited = std::chrono::steady_clock::now() - start;
    // The exit waits at least 4.5 s for the lock but gives up well before 10 s.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 10s);
    // As if nothing were remembered: no request, the file kept, the clips deleted all the same.
    EXPECT_EQ(logs.out, "[clips] 1 clip(s) sin guardar borrados de " + clips_text + "\n");
    EXPECT_EQ(logs.err, "");
    EXPECT_TRUE(folders_set(fake).empty());
    EXPECT_TRUE(fs::exists(file));

    // Dropping the connection ends the unanswered read so the hand-over can finish. Its log lines
    // are captured and thrown away, and get() lets it end before the fixture tears down the state
    // it uses.
    fake.drop_connections();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    pointing.get();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace cq
