#include "json/capped_builder.hpp"

#include "json/object_members.hpp"
#include "json/value_release.hpp"

namespace cq::json {
namespace {

constexpr std::size_t kMemberSize = sizeof(Json::object_t::value_type);
// A value given away is released by the library's own destructor, which first moves the
// elements of each container into a list of its own; while that list grows it may hold up to
// three slots per element.
constexpr std::size_t kReleaseBytesPerElement = 3 * sizeof(Json);

std::size_t block_of(std::size_t count, std::size_t element_size) {
    return heap_block_bytes(count * element_size);
}

// The same for a text of `length` characters made as a copy, known before it is made.
std::size_t copied_text_block_bytes(std::size_t length) {
    static const std::size_t kInline = std::string().capacity();
    return length > kInline ? heap_block_bytes(length + 1) : 0;
}

// The block of the text object a Json value holds its text in.
constexpr std::size_t kTextObjectBytes = heap_block_bytes(sizeof(std::string));

}  // namespace

CappedBuilder::CappedBuilder(std::size_t max_depth, std::size_t cap)
    : max_depth_(max_depth), cap_(cap) {
    open_.reserve(max_depth);
}

CappedBuilder::~CappedBuilder() {
    release_value(root_);
}

// Where the next value goes: the root, the end of the open array, or the member whose key came
// last. A slot stays valid until its container gets its next element, which happens only after
// the slot's own value is complete. Nothing when the array cannot grow under the cap.
Json* CappedBuilder::slot() {
    if (open_.empty()) {
        return &root_;
    }
    Json* top = open_.back().value;
    if (!top->is_array()) {
        return pending_;
    }
    auto& items = top->get_ref<Json::array_t&>();
    if (!cap_.take(kReleaseBytesPerElement)) {
        return nullptr;
    }
    if (items.size() == items.capacity()) {
        // The old storage is still held while the items move to the new one.
        const std::size_t old_capacity = items.capacity();
        const std::size_t new_capacity = grown_capacity(old_capacity);
        if (!cap_.take(block_of(new_capacity, sizeof(Json)))) {
            return nullptr;
        }
        items.reserve(new_capacity);
        cap_.give_back(block_of(old_capacity, sizeof(Json)));
    }
    items.emplace_back(nullptr);
    return &items.back();
}

bool CappedBuilder::scalar(Json&& value) {
    Json* target = slot();
    if (target == nullptr) {
        return false;
    }
    *target = std::move(value);
    return true;
}

// A copy is counted by its length before it is made, so a long text over the cap is never
// allocated.
bool CappedBuilder::text(std::string_view value) {
    if (!cap_.take(kTextObjectBytes + copied_text_block_bytes(value.size()))) {
        return false;
    }
    return scalar(Json(std::string(value)));
}

bool CappedBuilder::text(std::string&& value) {
    if (!cap_.take(kTextObjectBytes + text_block_bytes(value))) {
        return false;
    }
    return scalar(Json(std::move(value)));
}

bool CappedBuilder::open(Json&& empty, std::size_t size_hint) {
    if (open_.size() >= max_depth_) {
        return false;
    }
    const bool is_array = empty.is_array();
    const std::size_t element_size = is_array ? sizeof(Json) : kMemberSize;
    if (!cap_.take(heap_block_bytes(is_array ? sizeof(Json::array_t) : sizeof(Json::object_t)))) {
        return false;
    }
    if (!cap_.take(block_of(size_hint, element_size))) {
        return false;
    }
    Json* target = slot();
    if (target == nullptr) {
        return false;
    }
    *target = std::move(empty);
    if (is_array) {
        target->get_ref<Json::array_t&>().reserve(size_hint);
    } else {
        reserve_members(target->get_ref<Json::object_t&>(), size_hint);
    }
    open_.push_back(Open{target});
    return true;
}

bool CappedBuilder::open_array(std::size_t size_hint) {
    return open(Json::array(), size_hint);
}

bool CappedBuilder::open_object(std::size_t size_hint) {
    return open(Json::object(), size_hint);
}

bool CappedBuilder::key(std::string_view key) {
    const std::size_t key_bytes = copied_text_block_bytes(key.size());
    if (!room_for_member(key_bytes)) {
        return false;
    }
    pending_ = &append_member(open_.back().value->get_ref<Json::object_t&>(), std::string(key));
    return true;
}

bool CappedBuilder::key(std::string&& key) {
    if (!room_for_member(text_block_bytes(key))) {
        return false;
    }
    pending_ = &append_member(open_.back().value->get_ref<Json::object_t&>(), std::move(key));
    return true;
}

bool CappedBuilder::room_for_member(std::size_t key_bytes) {
    Open& top = open_.back();
    auto& members = top.value->get_ref<Json::object_t&>();
    if (!cap_.take(kReleaseBytesPerElement)) {
        return false;
    }
    if (members.size() == members.capacity()) {
        const std::size_t old_capacity = members.capacity();
        const std::size_t new_capacity = grown_capacity(old_capacity);
        if (!cap_.take(block_of(new_capacity, kMemberSize) + top.key_bytes)) {
            return false;
        }
        reserve_members(members, new_capacity);
        cap_.give_back(block_of(old_capacity, kMemberSize) + top.key_bytes);
    }
    if (!cap_.take(key_bytes)) {
        return false;
    }
    top.key_bytes += key_bytes;
    return true;
}

bool CappedBuilder::close() {
    const Open top = open_.back();
    open_.pop_back();
    if (top.value->is_array()) {
        return true;
    }
    auto& members = top.value->get_ref<Json::object_t&>();
    const std::size_t scratch = merge_scratch_bytes(members.size()) + top.key_bytes;
    if (!cap_.take(scratch)) {
        return false;
    }
    const std::size_t before = members.capacity();
    merge_duplicate_keys(members);
    cap_.give_back(scratch + block_of(before, kMemberSize) -
                   block_of(members.capacity(), kMemberSize));
    return true;
}

}  // namespace cq::json
