/*
 * Holds the fixed list of names the page may call and a name-keyed table of bodies with their
 * argument lists. add checks each name against that list before storing it, and find looks an
 * entry up.
 */
#include "state/command_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace cq {

const std::array<std::string_view, 19>& command_names() {
    // Static constexpr storage, so the returned reference stays valid for the whole run.
    static constexpr std::array<std::string_view, 19> names = {
        "login",
        "get_session_status",
        "get_capture_status",
        "get_last_report",
        "save_clip",
        "upload_manual_clip",
        "simulate_match_start",
        "simulate_error_event",
        "simulate_manual_end",
        "get_pricing_plans",
        "list_history",
        "get_analysis_detail",
        "get_profile",
        "update_password",
        "get_share_status",
        "create_share_link",
        "revoke_share_link",
        "start_checkout",
        "get_dashboard_stats",
    };
    return names;
}

bool is_command_name(std::string_view name) {
    const auto& names = command_names();
    // Linear search over the 19 names with exact byte comparison, so any difference in case or
    // spacing fails.
    return std::find(names.begin(), names.end(), name) != names.end();
}

void CommandTable::add(std::string_view name, std::vector<ArgDecl> args, CommandBody body) {
    if (!is_command_name(name) || name == "get_pricing_plans") {
        throw std::logic_error("not a registrable command: " + std::string(name));
    }
    // An existing key leaves inserted false, which turns a second registration into the throw
    // below.
    auto [it, inserted] =
        entries_.emplace(std::string(name), CommandEntry{std::move(args), std::move(body)});
    if (!inserted) {
        throw std::logic_error("command registered twice: " + std::string(name));
    }
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    // std::less<> lets a string_view key be looked up without building a std::string.
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace cq
