#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace cq::json {

// What a reader builds from a peer's document, counted against a fixed cap while it is built:
// the sizes it asks the allocator for (containers by their capacity, texts past the short-text
// buffer), so the count follows the document's shape, not an estimate from its length.
class MemoryCap {
  public:
    explicit MemoryCap(std::size_t cap) : cap_(cap), left_(cap), least_left_(cap) {}

    // Takes `bytes`; false, taking nothing, when they would go over the cap.
    bool take(std::size_t bytes) {
        if (bytes > left_) {
            return false;
        }
        left_ -= bytes;
        least_left_ = std::min(least_left_, left_);
        return true;
    }

    void give_back(std::size_t bytes) { left_ += bytes; }

    // The most taken at once so far.
    std::size_t peak() const { return cap_ - least_left_; }

  private:
    std::size_t cap_;
    std::size_t left_;
    std::size_t least_left_;
};

// The bytes a text holds outside its own object.
inline std::size_t text_heap_bytes(const std::string& text) {
    static const std::size_t kInline = std::string().capacity();
    return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

// What the C library's allocator really takes for a request of `bytes`, at most: a header and
// 16-byte granules, at least 32 bytes; blocks from 128 KiB on are counted as whole pages. jemalloc,
// which both programs allocate through, has no header and rounds to size classes instead: no
// more for the sizes the readers ask most (containers' doubled capacities, short texts), and a
// large block's pages are resident only where written.
constexpr std::size_t heap_block_bytes(std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kLarge = std::size_t{128} << 10;
    if (bytes == 0) {
        return 0;
    }
    if (bytes >= kLarge) {
        return (bytes + 16 + kPage - 1) / kPage * kPage;
    }
    return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// The block a text's characters take outside its own object.
inline std::size_t text_block_bytes(const std::string& text) {
    return text_heap_bytes(text) == 0 ? 0 : heap_block_bytes(text.capacity() + 1);
}

// The capacity a full vector grows to for one more element, as push_back would grow it.
constexpr std::size_t grown_capacity(std::size_t capacity) {
    return capacity == 0 ? 4 : 2 * capacity;
}

}  // namespace cq::json
