// The allocator's settings of both programs, read by jemalloc (linked in place of the C library's
// allocator, CMakeLists.txt) before their first allocation.
//
// Every thread allocates from arenas and caches of its own, so no lock is shared by all of them
// (the GTK main thread among them). Freed pages are kept for the next message's or tick's
// blocks and go back to the system on the allocator's own background thread as they age: all of
// them within 2 s of their release, unmapped at once then (`muzzy_decay_ms:0`), whichever thread
// freed them. Blocks of 32 MiB and more are returned as soon as they are freed; below that
// (rather than the allocator's 8 MiB) they age with the rest, so that a peer sending texts of
// some MiB several times a second does not have every page of each one faulted in anew. Each
// thread's cache keeps up to 2,048 small blocks of a size: a value of many small elements let go
// and built again by the next message passes through it rather than through the arenas' bins.
// It also keeps one block of each size up to 4 MiB: the screenshot's text, image and pixels,
// freed and asked for again by every tick, stay in the thread and are never purged and faulted
// in anew; one only, since an idle thread's cache is never emptied.
extern "C" {
// The allocator's documented way to be configured from the program itself.
extern const char* const malloc_conf;
const char* const malloc_conf =
    "background_thread:true,dirty_decay_ms:2000,muzzy_decay_ms:0,oversize_threshold:33554432,"
    "tcache_nslots_small_max:2048,lg_tcache_nslots_mul:4,tcache_max:4194304,tcache_nslots_large:1";
}
