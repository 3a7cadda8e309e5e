#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

namespace cq::shell {

namespace {

using Fn = std::move_only_function<void()>;

// The function is handed over through GLib's main-context lock, which ThreadSanitizer cannot
// see (GLib is not instrumented), and the context's wake-up does not order a source attached
// after the loop's poll returned. Said once here, the hand-over is checked like any other.
void handed_over(Fn* fn) {
#ifdef __SANITIZE_THREAD__
    __tsan_release(fn);
#else
    (void)fn;
#endif
}

void taken_over(Fn* fn) {
#ifdef __SANITIZE_THREAD__
    __tsan_acquire(fn);
#else
    (void)fn;
#endif
}

}  // namespace

void post_to_main(std::move_only_function<void()> fn) {
    // An idle source on the default context rather than g_main_context_invoke: the latter runs
    // the function on the calling thread when that thread can acquire the context, which a
    // worker could before the main loop starts.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    Fn* held = std::make_unique<Fn>(std::move(fn)).release();
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<Fn*>(data);
            taken_over(f);
            (*f)();
            return G_SOURCE_REMOVE;
        },
        held,
        [](gpointer data) {
            auto* f = static_cast<Fn*>(data);
            taken_over(f);
            std::unique_ptr<Fn>{f};
        });
    handed_over(held);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

}  // namespace cq::shell
