#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>

namespace cq {

namespace {

bool all_digits(const char* s) {
    if (*s == '\0') {
        return false;
    }
    for (; *s; ++s) {
        if (!std::isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
    }
    return true;
}

// The link's target; empty when it cannot be read, with `gone` set when there is none (a kernel
// thread, or a process that is ending: neither has a command line either).
std::string read_link(const std::string& path, bool& gone) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    gone = n < 0 && errno == ENOENT;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string last_component(std::string_view s, std::string_view separators) {
    auto pos = s.find_last_of(separators);
    return std::string(pos == std::string_view::npos ? s : s.substr(pos + 1));
}

}  // namespace

std::string process_name_from(const std::string& exe_link, const std::string& cmdline) {
    if (!exe_link.empty()) {
        // A program whose file was deleted or replaced while it runs reads as "<path> (deleted)";
        // it is still the same program.
        constexpr std::string_view kDeleted = " (deleted)";
        std::string_view exe = exe_link;
        if (exe.ends_with(kDeleted)) {
            exe.remove_suffix(kDeleted.size());
        }
        return last_component(exe, "/");
    }
    std::string_view argv0(cmdline.data(), cmdline.find('\0') == std::string::npos
                                               ? cmdline.size()
                                               : cmdline.find('\0'));
    return last_component(argv0, "/\\");
}

std::vector<std::string> running_process_names() {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) {
        return names;
    }
    while (dirent* e = ::readdir(dir.get())) {
        if (!all_digits(e->d_name)) {
            continue;
        }
        std::string base = std::string("/proc/") + e->d_name;
        // The command line only when the program file cannot be read but exists (another
        // user's process): reading it means reading the other process's memory, which costs
        // more than the rest of the scan together.
        bool gone = false;
        std::string exe = read_link(base + "/exe", gone);
        std::string name =
            process_name_from(exe, exe.empty() && !gone ? read_small_file(base + "/cmdline") : "");
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace cq
