#include "shell/gui_program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace cq::test {

namespace fs = std::filesystem;

Gui::Gui(XServer& x, const SessionBus& bus, const std::string& program,
         std::vector<std::string> args, std::map<std::string, std::string> extra) {
    fs::copy_file(fs::path(CQ_BIN_DIR) / program, dir.path() / program);
    const auto runtime = dir.path() / "run";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    auto env = x.env();
    env.merge(bus.env());
    env["HOME"] = (dir.path() / "home").string();
    env["XDG_DATA_HOME"] = (dir.path() / "home/data").string();
    env["XDG_CACHE_HOME"] = (dir.path() / "home/cache").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["CORVANTIQUELL_DATA_DIR"] = (dir.path() / "data").string();
    env["CORVANTIQUELL_VIDEO_DIR"] = (dir.path() / "videos").string();
    for (auto& [k, v] : extra) {
        env[k] = v;
    }
    std::vector<std::string> argv{(dir.path() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc.emplace(argv, env, dir.path().string());
}

std::optional<std::string> Gui::line(const std::string& prefix) {
    return proc->wait_line([&](const std::string& l) { return l.starts_with(prefix); });
}

Window the_main_window(XServer& x) {
    std::vector<Window> wins;
    EXPECT_TRUE(wait_until([&] {
        wins = x.windows_named("Corvantiquell");
        return wins.size() == 1 && x.viewable(wins[0]);
    })) << "windows titled Corvantiquell: "
        << wins.size();
    return wins.empty() ? 0 : wins[0];
}

int exit_code(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace cq::test
