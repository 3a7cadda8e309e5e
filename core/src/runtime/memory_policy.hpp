#pragma once

namespace cq {

// The allocator's settings of both programs, set first thing in main, before any other thread
// exists: one arena for every thread. A return of free memory (runtime/free_memory.hpp), made
// where a large value or message is let go, then reaches all the program's free memory; a
// worker thread's arena of its own would keep its free top up to the trim limit, which the
// allocator raises to twice the largest block it has mapped (up to 64 MiB), and no return
// shrinks that top.
//
// Everything else is the allocator's own: the blocks each detector tick takes and frees (the
// screenshot answer, its decoded image, 1 to 2 MB each) are reused from the arena tick after
// tick, without mapping and faulting in fresh pages.
//
// What a return gives back: the arena's free top and every whole free page inside its free
// blocks. Freed blocks merge with free neighbours, except the small ones (up to 1,032 bytes)
// that the freeing thread's cache keeps, up to seven of each size, for its next requests: the
// arena counts those as in use, so the pages under them stay. Blocks in the fast lists are
// merged by the return itself.
void apply_memory_policy();

}  // namespace cq
