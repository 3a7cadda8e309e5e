#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace cq::shell {

void post_to_main(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    // An idle source on the default context rather than g_main_context_invoke: the latter runs
    // the function on the calling thread when that thread can acquire the context, which a
    // worker could before the main loop starts.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
            (*static_cast<Fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        std::make_unique<Fn>(std::move(fn)).release(),
        [](gpointer data) { std::unique_ptr<Fn>(static_cast<Fn*>(data)); });
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

}  // namespace cq::shell
