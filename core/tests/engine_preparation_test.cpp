/*
 * Tests that prepare_engine turns a packaged engine folder into a private working copy and that
 * engine_command and the packaged launcher behave. Each preparation test builds a Fixture, which
 * lays out a small packaged tree in a temporary folder. Calling prepare() once builds the copy,
 * and calling it again checks reuse. Between calls, the tests damage the marker, the password file
 * or the tree to force a rebuild. The last tests start the copied executable, or the launcher
 * itself, and read back files that the scripts write.
 */
#include "capture/engine_preparation.hpp"
#include "capture/engine_command.hpp"
#include "state/folders.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace cq {
namespace {

// Masks st_mode down to the nine permission bits, so 0100755 becomes 0755. If stat fails, the
// zeroed struct makes the result 0, and the failure is also recorded.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// A packaged folder with an executable, a nested tree and an ordinary file.
struct Fixture {
    // Every path below lives under tmp, and the members are set in declaration order, so tmp must
    // come first.
    test::TempDir tmp;
    fs::path packaged = tmp.path() / "resources" / "capture-engine";
    // The parent folder does not exist yet, so prepare_engine has to create the whole chain down
    // to data.
    fs::path base = tmp.path() / "data" / "missing-parent";
    fs::path data = base / "Corvantiquell";
    fs::path copy = data / "engine";
    // The password file sits beside the copy rather than inside it.
    fs::path secret = data / "engine-secret.txt";

    Fixture() {
        fs::create_directories(packaged / "bin" / "64bit");
        fs::create_directories(packaged / "data" / "obs-plugins" / "deep");
        test::write_file(packaged / "bin" / "64bit" / "cqengine.exe", "#!/bin/sh\n");
        fs::permissions(packaged / "bin" / "64bit" / "cqengine.exe", fs::perms(0755));
        test::write_file(packaged / "data" / "obs-plugins" / "deep" / "plugin.so", "so");
        test::write_file(packaged / "readme.txt", "hola");
    }
    // On failure the error is recorded and a default EngineSetup is returned, so the calling test
    // keeps running instead of throwing from value().
    EngineSetup prepare() {
        auto r = prepare_engine(packaged, base);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(EngineSetup{});
    }
};

// The exact bytes expected in the websocket config.json: keys in alphabetical order, two-space
// indent and a trailing newline. PW marks where the generated password goes.
const char* const kConfigLayout =
    "{\n"
    "  \"alerts_enabled\": false,\n"
    "  \"auth_required\": true,\n"
    "  \"first_load\": false,\n"
    "  \"server_enabled\": true,\n"
    "  \"server_password\": \"PW\",\n"
    "  \"server_port\": 4460\n"
    "}\n";

TEST(EnginePreparation, FreshCopyIsBuiltWithExactFiles) {
    Fixture f;
    EngineSetup s = f.prepare();
    EXPECT_TRUE(s.first_run);
    EXPECT_EQ(s.exe_path, f.copy / "bin" / "64bit" / "cqengine.exe");
    // A random UUID in lowercase hex: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(
        s.server_password,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    std::string ini = test::read_file(f.copy / "config" / "obs-studio" / "global.ini");
    EXPECT_EQ(ini, "[General]\nSysTrayEnabled=false\nEnableAutoUpdates=false\n");
    // 10 bytes for "[General]\n", plus 21 for the tray line, plus 24 for the update line, makes
    // 55.
    EXPECT_EQ(ini.size(), 55u);
    fs::path config =
        f.copy / "config" / "obs-studio" / "plugin_config" / "obs-websocket" / "config.json";
    std::string expected = kConfigLayout;
    // Replaces the two-character PW placeholder with the generated password, so the comparison
    // covers both the layout and the value.
    expected.replace(expected.find("PW"), 2, s.server_password);
    EXPECT_EQ(test::read_file(config), expected);
    // The marker holds the version with no trailing newline.
    EXPECT_EQ(test::read_file(f.copy / ".version"), "32.2.1");
    EXPECT_EQ(test::read_file(f.secret), s.server_password);

    // Files holding the password are private, and so is the data folder we created.
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(f.secret), 0600u);
    // Only the folder that prepare_engine created is checked; its missing parent is left alone.
    EXPECT_EQ(mode_of(f.data), 0700u);

    // The tree is copied whole, executable bits included.
    EXPECT_EQ(test::read_file(f.copy / "data" / "obs-plugins" / "deep" / "plugin.so"), "so");
    EXPECT_EQ(test::read_file(f.copy / "readme.txt"), "hola");
    EXPECT_EQ(mode_of(s.exe_path), 0755u);
}

TEST(EnginePreparation, PreparedCopyIsReusedUntouched) {
    Fixture f;
    EngineSetup first = f.prepare();
    // Reuse looks at nothing but the marker and the password file.
    fs::remove(first.exe_path);
    test::write_file(f.copy / "readme.txt", "changed");
    EngineSetup again = f.prepare();
    EXPECT_FALSE(again.first_run);
    EXPECT_EQ(again.server_password, first.server_password);
    // exe_path is still reported even though the file no longer exists.
    EXPECT_EQ(again.exe_path, first.exe_path);
    EXPECT_FALSE(fs::exists(first.exe_path));
    EXPECT_EQ(test::read_file(f.copy / "readme.txt"), "changed");
}

TEST(EnginePreparation, MarkerAndPasswordAreReadTrimmed) {
    struct Case {
        const char* marker;
        const char* secret;
        const char* password;
    };
    // Cases: a trailing newline; leading tab and space with CRLF, plus a no-break space and an
    // ideographic space around the password, which shows that Unicode whitespace is trimmed too;
    // and a password file holding only whitespace, which still counts as prepared and gives an
    // empty password.
    for (const Case& c :
         {Case{"32.2.1\n", "abc-123\n", "abc-123"}, Case{" \t32.2.1\r\n", "\u00a0abc\u3000", "abc"},
          Case{"32.2.1", " \n", ""}}) {
        Fixture f;
        f.prepare();
        test::write_file(f.copy / ".version", c.marker);
        test::write_file(f.secret, c.secret);
        EngineSetup s = f.prepare();
        EXPECT_FALSE(s.first_run) << c.marker;
        EXPECT_EQ(s.server_password, c.password);
    }
}

TEST(EnginePreparation, AMarkerOrPasswordFileThatIsNotASmallRegularOneRebuildsTheCopy) {
    // Each odd file kind is tried in place of the marker and, separately, in place of the password
    // file.
    for (const char* which : {".version", "engine-secret.txt"}) {
        for (test::OddFile kind : test::kOddFiles) {
            SCOPED_TRACE(std::string(which) + ", " + test::odd_file_name(kind));
            Fixture f;
            f.prepare();
            const fs::path odd = which == std::string(".version") ? f.copy / which : f.secret;
            test::make_odd_file(odd, kind);
            EngineSetup s;
            // prepare() runs through test::ends_without_waiting with the odd path. It must come
            // back, and it must rebuild the copy rather than reuse it.
            ASSERT_TRUE(test::ends_without_waiting([&] { s = f.prepare(); }, odd));
            EXPECT_TRUE(s.first_run);
            EXPECT_EQ(test::read_file(f.secret), s.server_password);
            EXPECT_EQ(mode_of(f.secret), 0600u);
            EXPECT_EQ(test::read_file(f.copy / ".version"), "32.2.1");
            // A third call reuses the copy, so the rebuild left a valid marker and password
            // behind.
            EXPECT_FALSE(f.prepare().first_run);
        }
    }
}

TEST(EnginePreparation, StaleOrIncompleteCopyIsRebuilt) {
    enum Damage { OtherVersion, NoMarker, NoSecret, MarkerNotUtf8 };
    for (Damage d : {OtherVersion, NoMarker, NoSecret, MarkerNotUtf8}) {
        Fixture f;
        EngineSetup first = f.prepare();
        // This extra file only disappears if the old copy is removed before the new one is copied
        // in.
        test::write_file(f.copy / "leftover.txt", "old");
        switch (d) {
            case OtherVersion:
                test::write_file(f.copy / ".version", "32.2.0");
                break;
            case NoMarker:
                fs::remove(f.copy / ".version");
                break;
            case NoSecret:
                fs::remove(f.secret);
                break;
            case MarkerNotUtf8:
                // A trailing 0xff byte makes the marker invalid UTF-8. The test expects a rebuild,
                // the same as a wrong version.
                test::write_file(f.copy / ".version", "32.2.1\xff");
                break;
        }
        EngineSetup s = f.prepare();
        EXPECT_TRUE(s.first_run) << d;
        // Every rebuild generates a new password, and both the password file and config.json must
        // carry it.
        EXPECT_NE(s.server_password, first.server_password) << d;
        EXPECT_EQ(test::read_file(f.secret), s.server_password);
        EXPECT_NE(test::read_file(f.copy / "config" / "obs-studio" / "plugin_config" /
                                  "obs-websocket" / "config.json")
                      .find(s.server_password),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(f.copy / "leftover.txt")) << d;
        EXPECT_EQ(test::read_file(f.copy / ".version"), "32.2.1");
    }
}

TEST(EnginePreparation, MissingPackagedFolderFailsAndIsRetriedLater) {
    Fixture f;
    fs::rename(f.packaged, f.tmp.path() / "elsewhere");
    auto r = prepare_engine(f.packaged, f.base);
    ASSERT_FALSE(r.has_value());
    // The error text, kept in Spanish, reads "could not read" followed by the path and the OS
    // error with its code.
    EXPECT_EQ(r.error(), "no se pudo leer " + f.packaged.string() +
                             ": No such file or directory (os error 2)");
    // A failed preparation writes no marker, so the next call starts over. The restored folder
    // then gives a fresh first run.
    EXPECT_FALSE(fs::exists(f.copy / ".version"));
    fs::rename(f.tmp.path() / "elsewhere", f.packaged);
    EXPECT_TRUE(f.prepare().first_run);
}

TEST(EnginePreparation, UncopyableEntryStopsTheCopy) {
    Fixture f;
    // A symlink pointing nowhere cannot be copied, and the whole preparation fails.
    fs::create_symlink(f.tmp.path() / "nowhere", f.packaged / "dangling");
    auto r = prepare_engine(f.packaged, f.base);
    ASSERT_FALSE(r.has_value());
    // rfind(prefix, 0) == 0 is a starts-with test. The OS error text after the colon is not
    // checked.
    EXPECT_EQ(r.error().rfind("no se pudo copiar " + (f.packaged / "dangling").string() + ": ", 0),
              0u)
        << r.error();
    EXPECT_FALSE(fs::exists(f.copy / ".version"));
}

TEST(EngineCommand, StartsWithTheThreeOptionsInItsOwnFolder) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "bin" / "64bit");
    fs::path exe = dir.path() / "bin" / "64bit" / "cqengine.exe";
    // The script writes its working folder and each argument on its own line to a temporary file,
    // then renames it. out.txt therefore only appears once it is complete.
    test::write_file(exe,
                     "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > ../../out.tmp\n"
                     "mv ../../out.tmp ../../out.txt\n");
    fs::permissions(exe, fs::perms(0755));
    auto child = engine_command(exe);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls until the child exits or 10 s pass. A failed exit query counts as exited.
    while (!(*child)->has_exited().value_or(true) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test::read_file(dir.path() / "out.txt"),
              exe.parent_path().string() + "\n--portable\n--multi\n--minimize-to-tray\n");

    auto missing = engine_command(dir.path() / "nope" / "cqengine.exe");
    EXPECT_FALSE(missing.has_value());
}

// Restores the working folder and CORVANTIQUELL_DATA_DIR when the test leaves.
class WorkingFolder {
  public:
    // Saves the current working folder and the variable, if set, before switching into dir.
    explicit WorkingFolder(const fs::path& dir) : old_(fs::current_path()) {
        if (const char* v = std::getenv("CORVANTIQUELL_DATA_DIR")) {
            old_data_ = v;
        }
        fs::current_path(dir);
    }
    ~WorkingFolder() {
        fs::current_path(old_);
        // A variable that was unset before the test is unset again rather than left empty.
        if (old_data_) {
            setenv("CORVANTIQUELL_DATA_DIR", old_data_->c_str(), 1);
        } else {
            unsetenv("CORVANTIQUELL_DATA_DIR");
        }
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    fs::path old_;
    std::optional<std::string> old_data_;
};

TEST(EngineCommand, EngineStartsWhateverFormTheDataFolderHas) {
    test::TempDir dir;
    const fs::path packaged = dir.path() / "resources" / "capture-engine";
    const fs::path work = dir.path() / "work";
    fs::create_directories(packaged / "bin" / "64bit");
    fs::create_directories(work);
    const fs::path exe = packaged / "bin" / "64bit" / "cqengine.exe";
    test::write_file(exe, "#!/bin/sh\npwd > ../../ran.tmp && mv ../../ran.tmp ../../ran.txt\n");
    fs::permissions(exe, fs::perms(0755));

    struct Case {
        std::string data_dir;
        fs::path copy;  // where the engine copy lands, relative to the working folder
    };
    // An empty value resolves against the working folder, a relative value under it, and an
    // absolute value stays as given.
    const std::vector<Case> cases = {
        {"", work / "Corvantiquell" / "engine"},
        {"rel/base", work / "rel" / "base" / "Corvantiquell" / "engine"},
        {(dir.path() / "abs").string(), dir.path() / "abs" / "Corvantiquell" / "engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("CORVANTIQUELL_DATA_DIR=\"" + c.data_dir + "\"");
        // Created inside the loop, so the folder and the variable are restored after each case.
        WorkingFolder in(work);
        setenv("CORVANTIQUELL_DATA_DIR", c.data_dir.c_str(), 1);
        auto base = data_base_dir();
        ASSERT_TRUE(base.has_value()) << base.error();
        auto setup = prepare_engine(packaged, *base);
        ASSERT_TRUE(setup.has_value()) << setup.error();
        auto child = engine_command(setup->exe_path);
        ASSERT_TRUE(child.has_value()) << child.error().message();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(*child)->has_exited().value_or(true) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // pwd prints an absolute path, so each case shows that exe_path leads into the resolved
        // copy whatever form the base had.
        EXPECT_EQ(test::read_file(c.copy / "ran.txt"), (c.copy / "bin" / "64bit").string() + "\n");
    }
}

TEST(PackagedEngine, LauncherIsExecutableShellScript) {
    fs::path launcher =
        fs::path(CQ_BIN_DIR) / "resources" / "capture-engine" / "bin" / "64bit" / "cqengine.exe";
    ASSERT_TRUE(fs::exists(launcher));
    EXPECT_EQ(mode_of(launcher), 0755u);
    EXPECT_EQ(test::read_file(launcher).rfind("#!/bin/sh\n", 0), 0u);
    // sh -n parses the script without running it, so this checks its syntax only.
    EXPECT_EQ(std::system(("sh -n '" + launcher.string() + "'").c_str()), 0);
}

TEST(PackagedEngine, LauncherKeepsOnlyThePreviousLaunchsLog) {
    const fs::path launcher =
        fs::path(CQ_BIN_DIR) / "resources" / "capture-engine" / "bin" / "64bit" / "cqengine.exe";
    std::string text = test::read_file(launcher);
    // The engine itself is replaced by a stand-in that prints its arguments.
    const std::string engine = "exec /usr/bin/obs ";
    auto at = text.find(engine);
    ASSERT_NE(at, std::string::npos);
    // Exactly one exec line must exist, so the replacement below rewrites the only launch point.
    ASSERT_EQ(text.find(engine, at + 1), std::string::npos);
    test::TempDir dir;
    const fs::path copy = dir.path() / "engine";
    const fs::path stand_in = dir.path() / "obs";
    test::write_file(stand_in, "#!/bin/sh\necho \"engine $*\"\n");
    fs::permissions(stand_in, fs::perms(0755));
    // The exec line is pointed at a local script that echoes "engine" followed by its arguments.
    // Its path is single-quoted so spaces survive.
    text.replace(at, engine.size(), "exec '" + stand_in.string() + "' ");
    fs::create_directories(copy / "bin" / "64bit");
    fs::path exe = copy / "bin" / "64bit" / "cqengine.exe";
    test::write_file(exe, text);
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(copy / "config" / "obs-studio" / "plugin_config" / "obs-websocket");
    // The copy gets a websocket config built by engine_websocket_config, as a prepared copy would
    // have.
    test::write_file(
        copy / "config" / "obs-studio" / "plugin_config" / "obs-websocket" / "config.json",
        engine_websocket_config("secret"));

    auto launch = [&](const std::string& run) {
        // The executable path is quoted, but run goes unquoted, so each word becomes one argument.
        return std::system(("'" + exe.string() + "' " + run).c_str());
    };
    ASSERT_EQ(launch("uno"), 0);
    // The launcher sends the engine's output to engine.log in the copy's root, two folders above
    // the executable.
    EXPECT_EQ(test::read_file(copy / "engine.log"), "engine uno\n");
    EXPECT_FALSE(fs::exists(copy / "engine.log.1"));
    ASSERT_EQ(launch("dos"), 0);
    EXPECT_EQ(test::read_file(copy / "engine.log"), "engine dos\n");
    EXPECT_EQ(test::read_file(copy / "engine.log.1"), "engine uno\n");
    ASSERT_EQ(launch("tres"), 0);
    EXPECT_EQ(test::read_file(copy / "engine.log"), "engine tres\n");
    // The third launch replaces engine.log.1 with the second launch's log, so only one earlier log
    // is kept.
    EXPECT_EQ(test::read_file(copy / "engine.log.1"), "engine dos\n");
}

}  // namespace
}  // namespace cq
