#include "json/object_members.hpp"

#include "json/memory_cap.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace cq::json {
namespace {

// Objects this small are merged by comparing every pair, without scratch memory.
constexpr std::size_t kSmallObject = 16;

// Slots of the open-addressing table: a power of two at least twice the members.
std::size_t table_slots(std::size_t count) {
    return std::bit_ceil(2 * count);
}

// For each member, the index of the first member with the same key.
std::vector<std::uint32_t> first_of_each_key(const Json::object_t& object) {
    // By position: the object's own subscript looks a key up.
    const auto& members = static_cast<const Json::object_t::Container&>(object);
    const std::size_t n = members.size();
    std::vector<std::uint32_t> first(n);
    if (n <= kSmallObject) {
        for (std::size_t i = 0; i < n; ++i) {
            first[i] = static_cast<std::uint32_t>(i);
            for (std::size_t j = 0; j < i; ++j) {
                if (members[j].first == members[i].first) {
                    first[i] = static_cast<std::uint32_t>(j);
                    break;
                }
            }
        }
        return first;
    }
    // Slots hold a member's index plus one; zero is free.
    std::vector<std::uint32_t> table(table_slots(n), 0);
    const std::size_t mask = table.size() - 1;
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = members[i].first;
        std::size_t slot = hash(key) & mask;
        while (table[slot] != 0 && members[table[slot] - 1].first != key) {
            slot = (slot + 1) & mask;
        }
        if (table[slot] == 0) {
            table[slot] = static_cast<std::uint32_t>(i + 1);
        }
        first[i] = table[slot] - 1;
    }
    return first;
}

}  // namespace

void reserve_members(Json::object_t& members, std::size_t capacity) {
    if (capacity <= members.capacity()) {
        return;
    }
    Json::object_t grown;
    grown.reserve(capacity);
    for (auto& member : members) {
        grown.emplace_back(member.first, std::move(member.second));
    }
    members.swap(grown);
}

Json& append_member(Json::object_t& members, std::string key) {
    if (members.size() == members.capacity()) {
        reserve_members(members, grown_capacity(members.capacity()));
    }
    members.emplace_back(std::move(key), nullptr);
    return members.back().second;
}

void merge_duplicate_keys(Json::object_t& object) {
    if (object.size() < 2) {
        return;
    }
    const std::vector<std::uint32_t> first = first_of_each_key(object);
    auto& members = static_cast<Json::object_t::Container&>(object);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] == i) {
            ++kept;
        } else {
            members[first[i]].second = std::move(members[i].second);
        }
    }
    if (kept == members.size()) {
        return;
    }
    Json::object_t merged;
    merged.reserve(kept);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] == i) {
            merged.emplace_back(members[i].first, std::move(members[i].second));
        }
    }
    object.swap(merged);
}

std::size_t merge_scratch_bytes(std::size_t count) {
    if (count < 2) {
        return 0;
    }
    // The first-of-key indices, the table, and the merged storage when some key repeats.
    std::size_t bytes = count * (sizeof(std::uint32_t) + sizeof(Json::object_t::value_type));
    if (count > kSmallObject) {
        bytes += table_slots(count) * sizeof(std::uint32_t);
    }
    return bytes;
}

}  // namespace cq::json
