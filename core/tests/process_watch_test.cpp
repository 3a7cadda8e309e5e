#include "platform/process_list.hpp"
#include "session/process_match.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

extern char** environ;

namespace cq {
namespace {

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
    EXPECT_FALSE(process_names_match("É", "é"));
}

TEST(ProcessNames, NameComesFromTheExecutableElseFromTheFirstArgument) {
    using namespace std::string_literals;
    EXPECT_EQ(process_name_from("/opt/game/VALORANT-Win64-Shipping.exe", "x\0y"s),
              "VALORANT-Win64-Shipping.exe");
    EXPECT_EQ(process_name_from("", "C:\\Riot Games\\VALORANT-Win64-Shipping.exe\0-arg\0"s),
              "VALORANT-Win64-Shipping.exe");
    EXPECT_EQ(process_name_from("",
                                "/usr/bin/sleep\0"
                                "5\0"s),
              "sleep");
    EXPECT_EQ(process_name_from("", ""), "");
}

TEST(ProcessNames, SeesARunningProcessByItsExecutableName) {
    test::TempDir dir;
    // A name of its own: other tests run the game's name at the same time.
    const std::string name = "CqTest-" + std::to_string(getpid()) + "-Game.exe";
    std::string folded = name;
    for (auto& c : folded) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto exe = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    EXPECT_FALSE(is_running(folded));

    pid_t pid = 0;
    std::string path = exe.string();
    char arg1[] = "30";
    char* argv[] = {path.data(), arg1, nullptr};
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = is_running(folded);
        if (!seen) {
            usleep(20'000);
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(is_running(folded));
}

}  // namespace
}  // namespace cq
