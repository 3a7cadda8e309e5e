#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cq::shell {

// One entry of the resolved grant: who may call a shell command. Only local pages (served by
// the program itself) are ever granted anything.
struct GrantEntry {
    bool local_only = true;
    std::vector<std::string> window_patterns;   // "main"
    std::vector<std::string> webview_patterns;  // none
};

// Command key ("plugin:" + facility + "|" + command) -> grant entries.
using ResolvedGrant = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// The grant of the program's one capability (window "main"): the default sets of the shell's
// facilities, the dialog's default set and the child web-view window.
ResolvedGrant build_grant();

// True when a call of `key` from the window `window_label`, whose page is (or is not) one of
// the program's own, is admitted by at least one entry.
bool grant_admits(const ResolvedGrant& grant, std::string_view key, std::string_view window_label,
                  bool local_page);

// The refusal text for a shell command outside the grant.
std::string grant_refusal_text(std::string_view key, std::string_view window_label);

// A window-label pattern: '*' matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace cq::shell
