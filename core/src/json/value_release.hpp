#pragma once

#include "json/json.hpp"

namespace cq::json {

// Empties a value of any size and nesting, innermost elements first, with memory of the order
// of its depth; the value's own destruction would first gather all the direct elements of each
// container in a list of their own.
void release_value(Json& value);

}  // namespace cq::json
