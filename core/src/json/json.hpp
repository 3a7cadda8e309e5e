#pragma once

#include <nlohmann/json.hpp>

namespace cq {

// JSON values handed to the page or sent to peers keep their keys in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace cq
