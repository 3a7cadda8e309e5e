#include "runtime/memory_policy.hpp"

#include <malloc.h>

namespace cq {
namespace {

// The JSON readers' memory count takes blocks from this size on as whole pages of their own.
constexpr int kOwnMappingBytes = 128 << 10;
constexpr int kArenaTopKeptBytes = 128 << 10;

}  // namespace

void apply_memory_policy() {
    // Setting either limit also stops the allocator from moving them.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    mallopt(M_TRIM_THRESHOLD, kArenaTopKeptBytes);
    mallopt(M_MXFAST, 0);
}

}  // namespace cq
