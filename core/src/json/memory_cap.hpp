#pragma once

#include <cstddef>
#include <string>

namespace cq::json {

// What a reader builds from a peer's document, counted against a fixed cap while it is built:
// the sizes it asks the allocator for (containers by their capacity, texts past the short-text
// buffer), so the count follows the document's shape, not an estimate from its length.
class MemoryCap {
  public:
    explicit MemoryCap(std::size_t cap) : left_(cap) {}

    // Takes `bytes`; false, taking nothing, when they would go over the cap.
    bool take(std::size_t bytes) {
        if (bytes > left_) {
            return false;
        }
        left_ -= bytes;
        return true;
    }

    void give_back(std::size_t bytes) { left_ += bytes; }

  private:
    std::size_t left_;
};

// The bytes a text holds outside its own object.
inline std::size_t text_heap_bytes(const std::string& text) {
    static const std::size_t kInline = std::string().capacity();
    return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

// The capacity a full vector grows to for one more element, as push_back would grow it.
constexpr std::size_t grown_capacity(std::size_t capacity) {
    return capacity == 0 ? 4 : 2 * capacity;
}

}  // namespace cq::json
