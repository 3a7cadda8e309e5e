#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace cq::test {

// Under AddressSanitizer freed blocks stay in its quarantine and under ThreadSanitizer every
// block has shadow memory, so a process's resident size says nothing about the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeMeaningful = false;
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif

// A size line of a process's status ("VmHWM:", "VmRSS:") in MiB, or nothing.
inline std::optional<double> status_mib(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(field.size())) / 1024.0;
        }
    }
    return std::nullopt;
}

// Peak resident memory of a process in MiB (VmHWM), or nothing when it cannot be read.
inline std::optional<double> peak_resident_mib(const std::string& pid = "self") {
    return status_mib(pid, "VmHWM:");
}

// Resident memory of a process now, in MiB (VmRSS), or nothing when it cannot be read.
inline std::optional<double> resident_mib(pid_t pid) {
    return status_mib(std::to_string(pid), "VmRSS:");
}

inline std::optional<double> peak_resident_mib(pid_t pid) {
    return peak_resident_mib(std::to_string(pid));
}

// Lowers this process's peak resident memory to what it holds now; false when that cannot be
// done here.
inline bool reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace cq::test
