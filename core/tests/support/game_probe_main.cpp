// Says whether a process named as the game runs where it runs, as the game watcher sees it:
// prints "running" and exits with 0 when one does, prints "not running" and exits with 1 when
// none does.

#include "game/process_match.hpp"

#include <cstdio>

int main() {
    const bool running = cq::is_running(cq::kGameProcessName);
    std::puts(running ? "running" : "not running");
    return running ? 0 : 1;
}
