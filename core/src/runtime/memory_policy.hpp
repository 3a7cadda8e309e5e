#pragma once

namespace cq {

// The allocator's settings of both programs, set first thing in main, before any other thread
// exists, so that what a peer's large message took goes back to the system once it is freed,
// whatever the message's shape and whichever thread read or freed it:
// - blocks of 128 KiB or more get mappings of their own, unmapped when freed (by default the
//   allocator raises this limit to the largest block freed so far, up to 32 MiB, and such
//   blocks then stay in the arenas);
// - an arena gives back a free top beyond 128 KiB at once (by default up to 64 MiB stays; a
//   later trim does not shrink the top of a worker thread's arena);
// - small blocks are merged with their free neighbours as they are freed, not kept apart in
//   the fast lists, so freed memory always reaches an arena's top or a free block whose pages
//   a trim gives back.
void apply_memory_policy();

}  // namespace cq
