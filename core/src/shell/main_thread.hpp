#pragma once

#include <functional>

namespace cq::shell {

// Queues `fn` to run on the GTK main thread and returns at once; never runs it inline, so it
// is safe from any thread, before the main loop runs and while the main thread is blocked.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace cq::shell
