// The capped builder counts a text or key given by view before it copies it: one over the cap
// is refused without ever being allocated.

#include "json/capped_builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The largest block asked of the allocator while watching.
std::atomic<bool> watching{false};
// Raised only while `watching` is set, so only the single builder call between the two flags is
// measured. The test resets it before each case.
std::atomic<std::size_t> largest{0};

}  // namespace

// The replacements below pair malloc with free, which the compiler cannot see across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (watching.load(std::memory_order_relaxed) &&
        size > largest.load(std::memory_order_relaxed)) {
        largest.store(size, std::memory_order_relaxed);
    }
    // A zero-byte request is turned into one byte, so `new` of size 0 still gets a usable non-null
    // block rather than a null from malloc.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

// The sized form drops the size and frees like the plain one, matching the malloc in operator new.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace cq::json {
namespace {

TEST(CappedBuilder, TextsAndKeysByViewAreCountedBeforeTheyAreCopied) {
    // The cases sit on both sides of this 1 MiB cap. 1048577 bytes is refused and 512 KiB is
    // taken.
    constexpr std::size_t kCap = std::size_t{1} << 20;
    enum class What { Text, Key, TextInArray, KeyOfInnerObject };
    struct Case {
        const char* what;
        What kind;
        std::size_t length;
        bool fits;
    };
    const Case cases[] = {
        {"a 16 MiB text", What::Text, std::size_t{16} << 20, false},
        {"a 16 MiB key", What::Key, std::size_t{16} << 20, false},
        {"a text one byte over the cap", What::Text, kCap + 1, false},
        {"a 16 MiB text in an array", What::TextInArray, std::size_t{16} << 20, false},
        {"a 16 MiB key of an inner object", What::KeyOfInnerObject, std::size_t{16} << 20, false},
        {"a 512 KiB text", What::Text, std::size_t{512} << 10, true},
        {"a 512 KiB key", What::Key, std::size_t{512} << 10, true},
        {"a short text", What::Text, 15, true},
    };
    for (const auto& c : cases) {
        const std::string long_text(c.length, 'A');
        CappedBuilder builder(64, kCap);
        // Opens the container the value goes into. A key needs an open object, while a bare Text
        // case writes the value at the top level.
        switch (c.kind) {
            case What::Key:
                ASSERT_TRUE(builder.open_object(0));
                break;
            case What::TextInArray:
                ASSERT_TRUE(builder.open_array(0));
                break;
            case What::KeyOfInnerObject:
                ASSERT_TRUE(builder.open_array(0));
                ASSERT_TRUE(builder.open_object(0));
                break;
            case What::Text:
                break;
        }
        // Reset after long_text was built, so that text's own 16 MiB allocation is not counted
        // against the builder.
        largest = 0;
        watching = true;
        const bool taken = c.kind == What::Key || c.kind == What::KeyOfInnerObject
                               ? builder.key(std::string_view(long_text))
                               : builder.text(std::string_view(long_text));
        watching = false;
        EXPECT_EQ(taken, c.fits) << c.what;
        if (!c.fits) {
            // A refused value that had been copied would have pushed `largest` to at least its own
            // length. Staying under kCap shows it was counted first.
            EXPECT_LT(largest.load(), kCap) << c.what;
        }
        // Holds for accepted cases too, so a 512 KiB key never takes the builder's peak past the
        // cap.
        EXPECT_LE(builder.peak(), kCap) << c.what;
    }
}

}  // namespace
}  // namespace cq::json
