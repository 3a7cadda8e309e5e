// Preloaded into the headless program by bench_headless_session_load --beside-defaults: the
// program's own allocator settings and its returns of free memory then do nothing, so the same
// session runs with the allocator left to its defaults.
#include <cstddef>

extern "C" {

int mallopt(int, int) {
    return 1;
}

int malloc_trim(std::size_t) {
    return 0;
}

}  // extern "C"
