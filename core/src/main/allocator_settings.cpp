// The allocator's settings of both programs, read by jemalloc (linked in place of the C library's
// allocator, CMakeLists.txt) before their first allocation.
//
// Every thread allocates from arenas and caches of its own, so no lock is shared by all of them
// (the GTK main thread among them). Freed pages are kept for the next message's or tick's
// blocks and go back to the system as they age: all of them within 2 s of their release,
// unmapped at once then (`muzzy_decay_ms:0`), whichever thread freed them, on one background
// thread of the allocator's, which serves every arena. Blocks of 8 MiB and more are returned as
// soon as they are freed. Giving every page back at once instead (`dirty_decay_ms:0`) holds less
// under a flood of large values, but then each read faults its pages in anew, and two threads
// reading at once take over twice as long as one. Each thread's cache keeps up to 2,048 small
// blocks of a size: a value of many small elements let go and built again by the next message
// passes through it rather than through the arenas' bins. It also keeps one block of each size up
// to 2 MiB: the screenshot's text, image and pixels (under 2 MiB each), freed and asked for again
// by every tick, stay in the thread and are never purged and faulted in anew. One only, and none
// larger, since an idle thread's cache is never emptied.
extern "C" {
// The allocator's documented way to be configured from the program itself.
extern const char* const malloc_conf;
const char* const malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:2000,muzzy_decay_ms:0,"
    "oversize_threshold:8388608,tcache_nslots_small_max:2048,lg_tcache_nslots_mul:4,"
    "tcache_max:2097152,tcache_nslots_large:1";
}
