#include "runtime/memory_policy.hpp"

#include <malloc.h>

namespace cq {

void apply_memory_policy() {
    // The mapping and trim limits stay the allocator's to raise past the blocks a tick frees.
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace cq
