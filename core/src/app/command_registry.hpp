#pragma once

#include "state/command_table.hpp"

namespace cq {

// Every command body built so far, each area's through its own register_* function.
CommandTable default_command_table();

}  // namespace cq
