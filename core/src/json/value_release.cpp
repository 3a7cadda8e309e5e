/*
 * Tears down a Json tree without recursion. A stack of pointers descends into the last element of
 * each non-empty container and removes elements from the back once they hold nothing, so each
 * container is emptied before its parent drops it.
 */
#include "json/value_release.hpp"

#include <vector>

namespace cq::json {
namespace {

bool is_filled_container(const Json& value) {
    return (value.is_array() || value.is_object()) && !value.empty();
}

}  // namespace

void release_value(Json& value) {
    std::vector<Json*> path{&value};
    while (!path.empty()) {
        Json* top = path.back();
        // Scalars and empty containers are popped off the stack; the parent's pop_back removes
        // them on the next pass.
        if (!is_filled_container(*top)) {
            path.pop_back();
            continue;
        }
        if (top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            if (is_filled_container(items.back())) {
                path.push_back(&items.back());
            } else {
                items.pop_back();
            }
        } else {
            // By position: the object's own interface looks keys up.
            auto& members =
                static_cast<Json::object_t::Container&>(top->get_ref<Json::object_t&>());
            if (is_filled_container(members.back().second)) {
                path.push_back(&members.back().second);
            } else {
                members.pop_back();
            }
        }
    }
    // Only the emptied root is left at this point.
    value = nullptr;
}

}  // namespace cq::json
