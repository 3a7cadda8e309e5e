// A process with X11 windows for the window tests:
//   fake-windows [--visible N] [--hidden N] [--ignore-close]
// Prints "ready" once its windows exist; exits 0 on an obeyed close request.
#include "fakes/fake_engine_window.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    int visible = 1;
    int hidden = 0;
    bool ignore = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--visible" && i + 1 < argc) {
            visible = std::atoi(argv[++i]);
        } else if (a == "--hidden" && i + 1 < argc) {
            hidden = std::atoi(argv[++i]);
        } else if (a == "--ignore-close") {
            ignore = true;
        }
    }
    cq::test::FakeEngineWindows windows(visible, hidden, ignore, [] { std::_Exit(0); });
    std::printf("%s\n", windows.has_display() ? "ready" : "no-display");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
