/*
 * Exercises the process-name helpers: process_names_match compares a name with kGameProcessName
 * and folds only ASCII letters, process_name_from takes the name from an executable link or else
 * from the first NUL-separated command-line argument, and is_running looks for a live process by
 * name. The last two tests spawn a private copy of /bin/sleep and wait until is_running reports
 * it. They then check that it is gone once killed and reaped. One also deletes the executable
 * while it runs and reads /proc/<pid>/exe to confirm the " (deleted)" suffix that the name lookup
 * must see through.
 */
#include "game/process_match.hpp"
#include "platform/process_list.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace cq {
namespace {

// Equal length is required: a trailing space, a leading character or a missing extension each make
// the names differ.
TEST(ProcessNames, MatchFoldsOnlyAsciiLettersAndNeedsEqualLength) {
    struct Case {
        std::string_view name;
        bool match;
    } cases[] = {
        {"VALORANT-Win64-Shipping.exe", true},
        {"valorant-win64-shipping.EXE", true},
        {"VALORANT-Win64-Shipping.exe ", false},
        {"xVALORANT-Win64-Shipping.exe", false},
        {"VALORANT-Win64-Shipping", false},
        {"VALORANT-Wín64-Shipping.exe", false},  // non-ASCII letter never folds
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_names_match(c.name, kGameProcessName), c.match) << c.name;
    }
    // Only ASCII letters fold, so this accented upper- and lower-case pair stays different.
    EXPECT_FALSE(process_names_match("É", "é"));
}

TEST(ProcessNames, NameComesFromTheExecutableElseFromTheFirstArgument) {
    using namespace std::string_literals;
    struct Case {
        std::string exe_link;
        std::string cmdline;
        std::string name;
    } cases[] = {
        {"/opt/game/VALORANT-Win64-Shipping.exe", "x\0y"s, "VALORANT-Win64-Shipping.exe"},
        // The executable was deleted or replaced while the program runs.
        {"/opt/game/VALORANT-Win64-Shipping.exe (deleted)", "x\0y"s, "VALORANT-Win64-Shipping.exe"},
        {"/opt/my game (deleted)/VALORANT-Win64-Shipping.exe (deleted)", "",
         "VALORANT-Win64-Shipping.exe"},
        {"/opt/my game (deleted)/VALORANT-Win64-Shipping.exe", "", "VALORANT-Win64-Shipping.exe"},
        // Only the exact mark at the very end is left out.
        {"/opt/game/VALORANT-Win64-Shipping.exe(deleted)", "",
         "VALORANT-Win64-Shipping.exe(deleted)"},
        {"/opt/game/VALORANT-Win64-Shipping.exe (deleted) ", "",
         "VALORANT-Win64-Shipping.exe (deleted) "},
        {"/opt/game/VALORANT-Win64-Shipping.exe (Deleted)", "",
         "VALORANT-Win64-Shipping.exe (Deleted)"},
        {"", "C:\\Riot Games\\VALORANT-Win64-Shipping.exe\0-arg\0"s, "VALORANT-Win64-Shipping.exe"},
        {"",
         "/usr/bin/sleep\0"
         "5\0"s,
         "sleep"},
        {"", "", ""},
    };
    // The link wins when present; only the base name after the last slash (or backslash, in the
    // Windows-style command line) is kept.
    for (const auto& c : cases) {
        EXPECT_EQ(process_name_from(c.exe_link, c.cmdline), c.name) << c.exe_link;
    }
}

// A copy of sleep under a name of its own (other tests run the game's name at the same time),
// started, and found by its name in either letter case.
class RunningCopy {
  public:
    // The pid and a per-process counter make each copy unique across parallel test processes and
    // repeated fixtures, e.g. "CqTest-4242-1-Game.exe" for the first copy in pid 4242.
    explicit RunningCopy(const std::filesystem::path& dir)
        : name_("CqTest-" + std::to_string(getpid()) + "-" + std::to_string(++count_) +
                "-Game.exe"),
          exe_(dir / name_) {
        std::filesystem::copy_file("/bin/sleep", exe_);
        // owner_all sets the owner's execute bit, which posix_spawn needs to run the copy.
        std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    }
    ~RunningCopy() { stop(); }

    const std::filesystem::path& exe() const { return exe_; }
    pid_t pid() const { return pid_; }
    // The file name has upper-case letters, so finding the process by this lower-cased form shows
    // that the lookup ignores ASCII case.
    std::string folded_name() const {
        std::string folded = name_;
        for (auto& c : folded) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return folded;
    }

    bool start() {
        std::string path = exe_.string();
        // argv needs non-const char*, so "30" sits in a local array; a 30-second sleep outlives
        // any test that uses it.
        char arg1[] = "30";
        char* argv[] = {path.data(), arg1, nullptr};
        // Zero means the child started and pid_ now holds its id; any error code makes start
        // return false.
        return posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) == 0;
    }
    // waitpid reaps the killed child so it no longer shows in the process list. Resetting pid_ to
    // 0 makes a second call, including the one from the destructor, do nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    // The process list shows it within a bounded wait.
    bool seen() const {
        // 100 tries 20 ms apart bound the wait to about two seconds.
        for (int i = 0; i < 100; ++i) {
            if (is_running(folded_name())) {
                return true;
            }
            usleep(20'000);
        }
        return false;
    }

  private:
    static inline int count_ = 0;
    std::string name_;
    std::filesystem::path exe_;
    pid_t pid_ = 0;
};

TEST(ProcessNames, SeesARunningProcessByItsExecutableName) {
    test::TempDir dir;
    RunningCopy game(dir.path());
    // Before start no process can carry this freshly made name.
    EXPECT_FALSE(is_running(game.folded_name()));
    ASSERT_TRUE(game.start());
    EXPECT_TRUE(game.seen());
    game.stop();
    // Checked right after stop; this relies on waitpid having reaped the child first.
    EXPECT_FALSE(is_running(game.folded_name()));
}

TEST(ProcessNames, StillSeesARunningProcessWhoseExecutableWasDeleted) {
    test::TempDir dir;
    RunningCopy game(dir.path());
    ASSERT_TRUE(game.start());
    ASSERT_TRUE(game.seen());
    // The file goes while the process still runs, so the kernel reports the link with " (deleted)"
    // appended.
    std::filesystem::remove(game.exe());
    const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(game.pid()) + "/exe");
    ASSERT_EQ(link.string(), game.exe().string() + " (deleted)");
    EXPECT_TRUE(is_running(game.folded_name()));
    game.stop();
    EXPECT_FALSE(is_running(game.folded_name()));
}

}  // namespace
}  // namespace cq
