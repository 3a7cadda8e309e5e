#pragma once

#include <string>

namespace cq {

// "%" and the byte in two upper-case hex digits.
inline void append_percent_encoded(std::string& out, unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
}

}  // namespace cq
