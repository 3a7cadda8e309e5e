#pragma once

#include "json/json.hpp"
#include "json/memory_cap.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cq::json {

// Builds one Json value from a parser's events, in document order, without recursion. Every
// call answers false when the value would nest deeper than the depth limit or take more than
// the memory cap, counted as the blocks the allocator really takes (with what releasing the
// value may take besides); the value is then unusable and the caller stops. Of a key given twice
// the last value counts, in the first one's place. A text or key given as a view is counted by
// its length before it is copied.
class CappedBuilder {
  public:
    CappedBuilder(std::size_t max_depth, std::size_t cap);
    // A value left unfinished is released without taking more memory.
    ~CappedBuilder();
    CappedBuilder(const CappedBuilder&) = delete;
    CappedBuilder& operator=(const CappedBuilder&) = delete;

    bool scalar(Json&& value);  // null, boolean or number
    bool text(std::string_view value);
    bool text(std::string&& value);
    // `size_hint`: the container's number of elements when the parser knows it, else 0.
    bool open_array(std::size_t size_hint);
    bool open_object(std::size_t size_hint);
    bool key(std::string_view key);
    bool key(std::string&& key);
    bool close();

    Json take() { return std::move(root_); }
    // The most the value took at once while it was built.
    std::size_t peak() const { return cap_.peak(); }

  private:
    struct Open {
        Json* value;
        // Heap bytes of its members' keys: the keys are copied when the members move.
        std::size_t key_bytes = 0;
    };

    Json* slot();
    bool open(Json&& empty, std::size_t size_hint);
    // Takes what one more member of the open object holds: its storage, what releasing it
    // takes and `key_bytes` for its key.
    bool room_for_member(std::size_t key_bytes);

    std::size_t max_depth_;
    MemoryCap cap_;
    Json root_;
    std::vector<Open> open_;
    Json* pending_ = nullptr;
};

}  // namespace cq::json
