#pragma once

#include <chrono>

// Sanitizer builds run several times slower (CMake sets the factor there): the limits of the
// tests' waits, and the timers a test sets for the code it drives, are that many times longer.
#ifndef CQ_TEST_TIME_SCALE
#define CQ_TEST_TIME_SCALE 1
#endif

namespace cq::test {

inline constexpr int kTimeScale = CQ_TEST_TIME_SCALE;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
    return limit * kTimeScale;
}

}  // namespace cq::test
