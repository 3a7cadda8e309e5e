#pragma once

#include <string>
#include <vector>

namespace cq {

// A fresh snapshot of the names of all running processes, as the system reports each
// process's executable file name. Processes that vanish while being read are left out.
std::vector<std::string> running_process_names();

// The name one process is known by: the file name of its executable when it can be read (without
// the " (deleted)" mark of an executable deleted or replaced while it runs), else the last
// component of its first argument, split on '/' and '\' (programs run through a compatibility
// layer report a Windows path there). Empty when neither is readable.
std::string process_name_from(const std::string& exe_link, const std::string& cmdline);

}  // namespace cq
