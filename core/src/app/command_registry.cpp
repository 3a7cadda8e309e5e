#include "app/command_registry.hpp"

#include "app/core_commands.hpp"
#include "app/session_commands.hpp"
#include "backend/backend_commands.hpp"

namespace cq {

CommandTable default_command_table() {
    CommandTable table;
    register_core_commands(table);
    register_backend_commands(table);
    register_session_commands(table);
    // Each further area adds its register_* call here.
    return table;
}

}  // namespace cq
