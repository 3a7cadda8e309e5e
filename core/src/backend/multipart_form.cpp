/*
 * Builds the parts of a multipart/form-data body that wraps one streamed file: a random boundary
 * from the kernel, a file name made fit for a quoted header value, and the prefix and suffix that
 * go around the file's bytes. A caller makes a boundary, passes it to clip_form, then sends
 * prefix, file bytes and suffix in that order under the returned content type.
 */
#include "backend/multipart_form.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace cq {

std::string random_form_boundary() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop keeps asking until all 16 are
    // filled; a negative return throws instead of leaving zero bytes in the boundary.
    while (got < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    constexpr char hex[] = "0123456789abcdef";
    std::string out = "cq-form-";
    // Each byte becomes two lowercase hex digits, high nibble first, so the boundary is "cq-form-"
    // plus 32 characters; a byte 0xA3 adds "a3".
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

std::string escape_form_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

ClipForm clip_form(std::string boundary, std::string_view file_name,
                   const std::optional<std::string>& session_id) {
    ClipForm f;
    f.prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"video\"; filename=\"" +
               escape_form_filename(file_name) + "\"\r\nContent-Type: video/mp4\r\n\r\n";
    // The file part carries no terminator of its own, so the suffix always begins with the CRLF
    // that ends the file's bytes before any further delimiter.
    f.suffix = "\r\n";
    if (session_id) {
        f.suffix += "--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" +
                    *session_id + "\r\n";
    }
    // The closing delimiter, with its trailing "--", comes last whether or not the session_id part
    // was added.
    f.suffix += "--" + boundary + "--\r\n";
    f.boundary = std::move(boundary);
    return f;
}

}  // namespace cq
