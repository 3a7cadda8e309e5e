#pragma once

// The data of large messages of every shape a peer may send, each about a given size: what the
// road tests and the benchmarks of large messages send the program.

#include <cstddef>
#include <string>

namespace cq::test {

// An array of copies of `element` about `bytes` long.
inline std::string array_of(const std::string& element, std::size_t bytes) {
    std::string text = "[";
    text.reserve(bytes + element.size() + 2);
    while (text.size() < bytes) {
        text += element;
        text += ',';
    }
    text += element;
    return text + "]";
}

inline std::string empty_objects(std::size_t bytes) {
    return array_of("{}", bytes);
}

inline std::string zeros(std::size_t bytes) {
    return array_of("0", bytes);
}

// Beyond 64 bits: read as floating-point numbers.
inline std::string big_integers(std::size_t bytes) {
    return array_of("123456789012345678901234567890", bytes);
}

inline std::string floats(std::size_t bytes) {
    return array_of("-1.2345678901234567e-300", bytes);
}

inline std::string escaped_texts(std::size_t bytes) {
    return array_of(R"("\u00e9\n\t\"\\ \u20ac\ud83d\ude00")", bytes);
}

// Texts just short of a block with a mapping of its own.
inline std::string long_texts(std::size_t bytes) {
    return array_of("\"" + std::string(100'000, 'A') + "\"", bytes);
}

inline std::string one_text(std::size_t bytes) {
    return "\"" + std::string(bytes, 'A') + "\"";
}

// An event of OBS's carrying `data`.
inline std::string obs_event_of(const std::string& data) {
    return R"({"op":5,"d":{"eventType":"Dense","eventIntent":1,"eventData":)" + data + "}}";
}

}  // namespace cq::test
