/*
 * Runs a GUI program under test from its own temporary directory and waits on its output. The Gui
 * constructor copies the built program there and runs it with the X server's and session bus's
 * environment, plus home, XDG and Corvantiquell directories that all lie inside that directory;
 * extra entries override any of these. Gui::line polls the program's output for a line with a
 * given prefix. If the program ends first, it reports the exit status, standard error and any
 * sanitizer log as a test failure.
 */
#include "shell/gui_program.hpp"

#include "support/time_scale.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace cq::test {

namespace fs = std::filesystem;

Gui::Gui(XServer& x, const SessionBus& bus, const std::string& program,
         std::vector<std::string> args, std::map<std::string, std::string> extra) {
    fs::copy_file(fs::path(CQ_BIN_DIR) / program, dir.path() / program);
    const auto runtime = dir.path() / "run";
    fs::create_directory(runtime);
    // XDG_RUNTIME_DIR is set to mode 0700 with chmod, which the umask does not affect.
    chmod(runtime.c_str(), 0700);
    auto env = x.env();
    env.merge(bus.env());
    env["HOME"] = (dir.path() / "home").string();
    env["XDG_DATA_HOME"] = (dir.path() / "home/data").string();
    env["XDG_CACHE_HOME"] = (dir.path() / "home/cache").string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["CORVANTIQUELL_DATA_DIR"] = (dir.path() / "data").string();
    env["CORVANTIQUELL_VIDEO_DIR"] = (dir.path() / "videos").string();
    // Entries in extra are applied last, so they replace any variable set above.
    for (auto& [k, v] : extra) {
        env[k] = v;
    }
    std::vector<std::string> argv{(dir.path() / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc.emplace(argv, env, dir.path().string());
}

namespace {

// The report a sanitizer wrote to a file of its own for `pid` (log_path in its options).
std::string sanitizer_report(pid_t pid) {
    std::string report;
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS"}) {
        const char* options = std::getenv(name);
        const std::string_view text = options ? options : "";
        const auto at = text.find("log_path=");
        if (at == std::string_view::npos) {
            continue;
        }
        // The value runs from just after "log_path=" (9 characters) to the next colon, or to the
        // end when no colon follows. The sanitizer appends the pid to it, so log_path=/tmp/tsan
        // for pid 42 names /tmp/tsan.42.
        const auto value = text.substr(at + 9, text.find(':', at) - (at + 9));
        const fs::path file = std::string(value) + "." + std::to_string(pid);
        std::error_code ec;
        if (fs::is_regular_file(file, ec)) {
            report += "--- " + file.string() + " ---\n" + read_file(file);
        }
    }
    return report;
}

}  // namespace

std::optional<std::string> Gui::line(const std::string& prefix) {
    const auto wanted = [&](const std::string& l) { return l.starts_with(prefix); };
    // In short waits, so that a program that ended is given up on at once.
    const auto end = std::chrono::steady_clock::now() + scaled(60s);
    while (std::chrono::steady_clock::now() < end) {
        if (auto l = proc->wait_line(wanted, 200ms)) {
            return l;
        }
        if (!proc->running()) {
            // What it wrote last may still be on its way through the pipe.
            if (auto l = proc->wait_line(wanted, 1s)) {
                return l;
            }
            std::string err;
            for (const auto& e : proc->err_lines()) {
                err += e + "\n";
            }
            err += sanitizer_report(proc->pid());
            // The status is collected without waiting; if none is available it counts as 0 and is
            // shown as exit code 0.
            const int st = proc->wait_exit(0s).value_or(0);
            ADD_FAILURE() << "the program ended (" << (WIFSIGNALED(st) ? "signal " : "exit code ")
                          << (WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st))
                          << ") before a line starting with \"" << prefix
                          << "\"; its standard error:\n"
                          << err;
            return std::nullopt;
        }
    }
    // Hitting the time limit while the program still runs returns nullopt without adding a failure
    // of its own.
    return std::nullopt;
}

// Waits until exactly one window is titled Corvantiquell and it is viewable. On timeout the
// failure states how many were found, and the first of them is returned, or 0 when there were
// none.
Window the_main_window(XServer& x) {
    std::vector<Window> wins;
    EXPECT_TRUE(wait_until([&] {
        wins = x.windows_named("Corvantiquell");
        return wins.size() == 1 && x.viewable(wins[0]);
    })) << "windows titled Corvantiquell: "
        << wins.size();
    return wins.empty() ? 0 : wins[0];
}

// A normal exit gives its exit code; no status, or a death by signal, gives -1.
int exit_code(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace cq::test
