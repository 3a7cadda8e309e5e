#include "json/object_members.hpp"

#include "json/memory_cap.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string_view>
#include <vector>

namespace cq::json {
namespace {

// Objects this small are merged by comparing every pair, without scratch memory.
constexpr std::size_t kSmallObject = 16;

// Key comparisons the hash table may make per member before its positions are sorted instead.
constexpr std::size_t kProbesPerMember = 8;

using Members = Json::object_t::Container;

// Slots of the open-addressing table: a power of two at least twice the members.
std::size_t table_slots(std::size_t count) {
    return std::bit_ceil(2 * count);
}

// Fills `first` (the index of the first member with the same key, for each member) through a
// table probed with the standard hash: linear for the keys peers send, but keys chosen to share
// one cluster would make it quadratic, so it gives up, answering false, past its budget.
bool first_by_hash(const Members& members, std::vector<std::uint32_t>& first,
                   std::size_t& comparisons) {
    const std::size_t n = members.size();
    const std::size_t budget = comparisons + kProbesPerMember * n;
    // Slots hold a member's index plus one; zero is free.
    std::vector<std::uint32_t> table(table_slots(n), 0);
    const std::size_t mask = table.size() - 1;
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view key = members[i].first;
        std::size_t slot = hash(key) & mask;
        while (table[slot] != 0) {
            if (++comparisons > budget) {
                return false;
            }
            if (members[table[slot] - 1].first == key) {
                break;
            }
            slot = (slot + 1) & mask;
        }
        if (table[slot] == 0) {
            table[slot] = static_cast<std::uint32_t>(i + 1);
        }
        first[i] = table[slot] - 1;
    }
    return true;
}

// The same by sorting the positions by key, ties by position, so each key's first member leads
// its run: O(n log n) comparisons whatever the keys.
void first_by_sorting(const Members& members, std::vector<std::uint32_t>& first,
                      std::size_t& comparisons) {
    const std::size_t n = members.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        ++comparisons;
        const int c = members[a].first.compare(members[b].first);
        return c < 0 || (c == 0 && a < b);
    });
    std::uint32_t leader = order[0];
    first[leader] = leader;
    for (std::size_t i = 1; i < n; ++i) {
        ++comparisons;
        if (members[order[i]].first != members[leader].first) {
            leader = order[i];
        }
        first[order[i]] = leader;
    }
}

// For each member, the index of the first member with the same key.
std::vector<std::uint32_t> first_of_each_key(const Members& members, std::size_t& comparisons) {
    const std::size_t n = members.size();
    std::vector<std::uint32_t> first(n);
    if (n <= kSmallObject) {
        for (std::size_t i = 0; i < n; ++i) {
            first[i] = static_cast<std::uint32_t>(i);
            for (std::size_t j = 0; j < i; ++j) {
                ++comparisons;
                if (members[j].first == members[i].first) {
                    first[i] = static_cast<std::uint32_t>(j);
                    break;
                }
            }
        }
        return first;
    }
    if (!first_by_hash(members, first, comparisons)) {
        first_by_sorting(members, first, comparisons);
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

std::size_t merge_duplicate_keys(Json::object_t& object) {
    std::size_t comparisons = 0;
    if (object.size() < 2) {
        return comparisons;
    }
    // By position: the object's own subscript looks a key up.
    auto& members = static_cast<Members&>(object);
    const std::vector<std::uint32_t> first = first_of_each_key(members, comparisons);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] == i) {
            ++kept;
        } else {
            members[first[i]].second = std::move(members[i].second);
        }
    }
    if (kept == members.size()) {
        return comparisons;
    }
    Json::object_t merged;
    merged.reserve(kept);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] == i) {
            merged.emplace_back(members[i].first, std::move(members[i].second));
        }
    }
    object.swap(merged);
    return comparisons;
}

std::size_t merge_scratch_bytes(std::size_t count) {
    if (count < 2) {
        return 0;
    }
    // The first-of-key indices, the table or else the sorted positions (never both at once;
    // the table is the larger), and the merged storage when some key repeats.
    std::size_t bytes = heap_block_bytes(count * sizeof(std::uint32_t)) +
                        heap_block_bytes(count * sizeof(Json::object_t::value_type));
    if (count > kSmallObject) {
        bytes += heap_block_bytes(table_slots(count) * sizeof(std::uint32_t));
    }
    return bytes;
}

}  // namespace cq::json
