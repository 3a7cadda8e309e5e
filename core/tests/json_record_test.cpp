/*
 * Tests the JSON record layer: types declared through json_record descriptors are read from text
 * or from parsed values, and are written back compactly. The bounded parser and the duplicate-key
 * merge are tested alongside. Each read gives either the record or an error text, and most tables
 * compare that text exactly, so the wording and the order of errors are part of what is checked.
 * The memory tests also compare peak resident size, but only when the platform reports it and the
 * peak can be reset.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/bounded_parse.hpp"
#include "json/object_members.hpp"
#include "json/record.hpp"
#include "support/resident_memory.hpp"
#include "support/test_support.hpp"

namespace cq::jt {

// Nested record with a required `a` and an optional `b`; when `b` is absent it is still written,
// as null.
struct Inner {
    std::string a;
    std::optional<std::string> b;
};
// Field order here is also the element order for the array form, so `["1",null]` reads as a = "1",
// b = null.
constexpr auto json_record(json::Tag<Inner>) {
    return json::record("Inner", json::field("a", &Inner::a), json::field("b", &Inner::b));
}

// Six fields, so the array form needs exactly six elements; the optional fields may be left out of
// an object and are written back as null.
struct Sample {
    std::string id;
    std::optional<std::string> note;
    bool flag = false;
    std::uint32_t count = 0;
    std::vector<Inner> items;
    std::optional<Inner> extra;
};
// Declaration order sets the write order and the order in which missing fields are reported; `id`
// is reported before `flag`, whatever order the document uses.
constexpr auto json_record(json::Tag<Sample>) {
    return json::record("Sample", json::field("id", &Sample::id),
                        json::field("note", &Sample::note), json::field("flag", &Sample::flag),
                        json::field("count", &Sample::count), json::field("items", &Sample::items),
                        json::field("extra", &Sample::extra));
}

// A one-field record, used where the singular form of the length message ("1 element") matters.
struct One {
    std::string token;
};
constexpr auto json_record(json::Tag<One>) {
    return json::record("One", json::field("token", &One::token));
}

// The `value` field takes any JSON, null included, but its key must still be present.
struct Anything {
    nlohmann::json value;
    std::string name;
};
constexpr auto json_record(json::Tag<Anything>) {
    return json::record("Anything", json::field("value", &Anything::value),
                        json::field("name", &Anything::name));
}

}  // namespace cq::jt

namespace cq::json {
namespace {

using jt::Anything;
using jt::One;
using jt::Sample;
using test::colliding_keys;

// The outcome as one text: the record written back compactly, or "ERR " and the reader's text.
template <class R>
std::string outcome(std::string_view text, Form form = Form::ObjectOrArray) {
    // `form` decides whether the positional array form is accepted alongside the object form.
    auto record = read_json_text<R>(text, form);
    // A success is written back in declaration order, so equivalent inputs collapse to one
    // expected text.
    return record ? write_json_text(*record) : "ERR " + record.error();
}

struct Case {
    const char* input;
    const char* expected;
};

// The written form of a Sample whose optional fields are null; several differently shaped inputs
// must all produce it.
constexpr const char* kMinimal =
    R"({"id":"x","note":null,"flag":true,"count":3,"items":[],"extra":null})";

// Object form: members may come in any order. When there are several errors, the first one in
// document order is reported, and missing fields only after all present ones are checked.
TEST(JsonRecordRead, ObjectFormTable) {
    const Case cases[] = {
        {R"({"id":"x","note":"n","flag":false,"count":7,"items":[{"a":"1","b":"2"}],"extra":{"a":"e"}})",
         R"({"id":"x","note":"n","flag":false,"count":7,"items":[{"a":"1","b":"2"}],"extra":{"a":"e","b":null}})"},
        {R"({"count":3,"flag":true,"items":[],"id":"x"})", kMinimal},
        {R"({"id":"x","note":null,"flag":true,"count":3,"items":[],"extra":null})", kMinimal},
        // Unknown keys are skipped whatever they hold, even twice.
        {R"({"zz":[1,{"q":null}],"id":"x","zz":1e5,"flag":true,"count":3,"items":[]})", kMinimal},
        // Keys compare exactly.
        {R"({"ID":"x","flag":true,"count":3,"items":[]})", "ERR missing field `id`"},
        {R"({"id":"x","id":"y","flag":true,"count":3,"items":[]})", "ERR duplicate field `id`"},
        {R"({"id":"x","flag":true,"note":null,"note":"a","count":3,"items":[]})",
         "ERR duplicate field `note`"},
        {R"({"id":null,"flag":true,"count":3,"items":[]})",
         "ERR invalid type: null, expected a string"},
        {R"({"id":"x","note":5,"flag":true,"count":3,"items":[]})",
         "ERR invalid type: integer `5`, expected a string"},
        {R"({"id":"x","flag":1,"count":3,"items":[]})",
         "ERR invalid type: integer `1`, expected a boolean"},
        {R"({"id":"x","flag":"true","count":3,"items":[]})",
         "ERR invalid type: string \"true\", expected a boolean"},
        {R"({"id":"x","flag":true,"count":3,"items":{}})",
         "ERR invalid type: map, expected a sequence"},
        {R"({"id":"x","flag":true,"count":3,"items":[null]})",
         "ERR invalid type: null, expected struct Inner"},
        {R"({"id":"x","flag":true,"count":3,"items":[{"b":"2"}]})", "ERR missing field `a`"},
        {R"({"id":"x","flag":true,"count":3,"items":[],"extra":"e"})",
         R"(ERR invalid type: string "e", expected struct Inner)"},
        // Errors come in document order; missing fields after them, in declaration order.
        {R"({"flag":2,"id":3})", "ERR invalid type: integer `2`, expected a boolean"},
        {R"({"items":[]})", "ERR missing field `id`"},
        {R"({"id":"x","items":[]})", "ERR missing field `flag`"},
        {"3", "ERR invalid type: integer `3`, expected struct Sample"},
        {"null", "ERR invalid type: null, expected struct Sample"},
        {"-2.5", "ERR invalid type: floating point `-2.5`, expected struct Sample"},
        {R"("a\"b\\c\n\u0001\u007f")",
         R"(ERR invalid type: string "a\"b\\c\n\u{1}\u{7f}", expected struct Sample)"},
        {"true", "ERR invalid type: boolean `true`, expected struct Sample"},
    };
    for (const auto& c : cases) {
        // The input is streamed after a failure so the failing row can be seen.
        EXPECT_EQ(outcome<Sample>(c.input), c.expected) << c.input;
    }
}

// Integers outside 0 to 4294967295 are an "invalid value", while any number written as a float,
// even -0 or 1.0, is an "invalid type". 2^64 does not fit an integer and so arrives as a floating
// point.
TEST(JsonRecordRead, CountsAreUnsigned32BitIntegersOnly) {
    const Case cases[] = {
        {"0", "0"},
        {"4294967295", "4294967295"},
        {"4294967296", "ERR invalid value: integer `4294967296`, expected u32"},
        {"-1", "ERR invalid value: integer `-1`, expected u32"},
        {"-0", "ERR invalid type: floating point `-0.0`, expected u32"},
        {"1.0", "ERR invalid type: floating point `1.0`, expected u32"},
        {"1e2", "ERR invalid type: floating point `100.0`, expected u32"},
        {"0.5", "ERR invalid type: floating point `0.5`, expected u32"},
        {"18446744073709551616",
         "ERR invalid type: floating point `1.8446744073709552e+19`, "
         "expected u32"},
        {"\"3\"", "ERR invalid type: string \"3\", expected u32"},
        {"null", "ERR invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        // `count` is placed last, after valid fields, so the only error the document can give
        // comes from the count itself.
        const std::string text =
            std::string(R"({"id":"x","flag":true,"items":[],"count":)") + c.input + "}";
        auto record = read_json_text<Sample>(text);
        const std::string got = record ? std::to_string(record->count) : "ERR " + record.error();
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

// Array form: elements are checked one by one before the length is, so `[1]` reports the bad id
// rather than the short length. An array with too many elements reports its length with "fewer
// elements".
TEST(JsonRecordRead, ArrayFormTable) {
    const Case cases[] = {
        {R"(["x",null,true,3,[],null])", kMinimal},
        // Nested records in array form too.
        {R"(["x","n",false,1,[["1",null],{"a":"2"}],["e","f"]])",
         R"({"id":"x","note":"n","flag":false,"count":1,"items":[{"a":"1","b":null},{"a":"2","b":null}],"extra":{"a":"e","b":"f"}})"},
        {R"(["x",null,true,3,[]])", "ERR invalid length 5, expected struct Sample with 6 elements"},
        {"[]", "ERR invalid length 0, expected struct Sample with 6 elements"},
        {R"(["x",null,true,3,[],null,1])",
         "ERR invalid length 7, expected fewer elements in array"},
        // Element errors come before the length check.
        {R"([1])", "ERR invalid type: integer `1`, expected a string"},
        {R"(["x",null,true,3,[["1"]],null])",
         "ERR invalid length 1, expected struct Inner with 2 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<Sample>(c.input), c.expected) << c.input;
    }
    // The length message uses the singular form for a one-field record.
    EXPECT_EQ(outcome<One>("[]"), "ERR invalid length 0, expected struct One with 1 element");
    EXPECT_EQ(outcome<One>(R"(["t"])"), R"({"token":"t"})");
    // With Form::ObjectOnly an array is refused as a "sequence", although the same text reads
    // under the default form.
    EXPECT_EQ(outcome<One>(R"(["t"])", Form::ObjectOnly),
              "ERR invalid type: sequence, expected struct One");
    EXPECT_EQ(outcome<One>(R"({"token":"t"})", Form::ObjectOnly), R"({"token":"t"})");
}

TEST(JsonRecordRead, DocumentMustBeExactlyOneJsonValue) {
    const std::string ok = R"({"token":"t"})";
    // Spaces, tabs, CR and LF on either side of the value are accepted.
    EXPECT_EQ(outcome<One>(" \t\r\n" + ok + "\n\r\t "), ok);

    // Refused inputs include empty text, anything before or after the one value, NUL bytes,
    // comments, form feed, malformed bytes, an unpaired surrogate escape, a raw newline in a
    // string, trailing commas, single quotes, a number beyond double range and NaN.
    const std::string refused[] = {
        "",
        "   ",
        "\xEF\xBB\xBF" + ok,
        ok + ok,
        ok + " x",
        ok + std::string(1, '\0'),
        std::string(R"({"token":"t)") + std::string(1, '\0') + "\"}",
        "/*c*/" + ok,
        ok + "\f",
        "{\"token\":\"\xC3\x28\"}",
        "{\"token\":\"\\ud800\"}",
        "{\"token\":\"a\nb\"}",
        R"({"token":"t",})",
        "{'token':'t'}",
        R"({"token":"t","n":1e400})",
        R"({"token":"t","n":NaN})",
    };
    for (const auto& text : refused) {
        // Only failure is checked, since these inputs fail at different stages with different
        // texts.
        EXPECT_FALSE(read_json_text<One>(text).has_value()) << text;
    }
}

// Depth counts the record's object as 1, so unknown members are limited as well.
TEST(JsonRecordRead, NestingDepthIsLimited) {
    // The record's object is depth 1; an unknown member adds the rest.
    auto nested = [](std::size_t depth) {
        // nested(d) gives the object plus d-1 nested arrays. For example, nested(3) is
        // `{"token":"t","deep":[[]]}`, whose depths are 1, 2 and 3.
        return R"({"token":"t","deep":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // Exactly kMaxJsonDepth is accepted and one more level is refused, so the limit is inclusive.
    EXPECT_TRUE(read_json_text<One>(nested(kMaxJsonDepth)).has_value());
    EXPECT_EQ(read_json_text<One>(nested(kMaxJsonDepth + 1)).error(), "recursion limit exceeded");
    // A very deep text must fail without exhausting the stack.
    EXPECT_FALSE(read_json_text<One>(nested(100000)).has_value());

    // A value built in memory is held to the same limit.
    Json deep = Json::array();
    // Starting from one array and wrapping it kMaxJsonDepth times gives kMaxJsonDepth+1 arrays, so
    // the depth is kMaxJsonDepth+2 inside the record.
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) {
        deep = Json::array({std::move(deep)});
    }
    Json record = Json::object();
    record["token"] = "t";
    record["deep"] = std::move(deep);
    // The tree is already built here, yet read_json_value still refuses it with the same text as
    // text input.
    EXPECT_EQ(read_json_value<One>(record).error(), "recursion limit exceeded");
}

// Unlike the record reader, the bounded parser does not fail on depth. It replaces a container
// beyond the limit with null, sets too_deep and keeps the members that follow it.
TEST(BoundedParse, SameDepthLimitAsTheRecordsKeepingTheTopMembers) {
    using test::nested_json;
    struct Case {
        std::string text;
        bool too_deep;
        std::string kept;  // the value as read, too-deep containers as null
    };
    const Case cases[] = {
        {nested_json(kMaxJsonDepth, "7"), false, nested_json(kMaxJsonDepth, "7")},
        {nested_json(kMaxJsonDepth, "", true), false, nested_json(kMaxJsonDepth, "", true)},
        {nested_json(kMaxJsonDepth + 1), true, nested_json(kMaxJsonDepth, "null")},
        {nested_json(kMaxJsonDepth + 1, "", true), true, nested_json(kMaxJsonDepth, "", true)},
        {R"({"id":1,"x":)" + nested_json(100'000) + R"(,"cmd":"c"})", true,
         R"({"id":1,"x":)" + nested_json(kMaxJsonDepth - 1, "null") + R"(,"cmd":"c"})"},
        {R"([1,)" + nested_json(100'000, "", true) + R"(,[2],{"k":[3]}])", true,
         "[1," + nested_json(kMaxJsonDepth - 1, "", true) + R"(,[2],{"k":[3]}])"},
        {R"({"a":1,"a":[2],"n":-0,"u":0,"f":-0.0,"s":"\u00f1"})", false,
         R"({"a":[2],"n":0,"u":0,"f":-0.0,"s":"ñ"})"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_bounded(c.text);
        // Messages are cut to 60 characters because some inputs are 100,000 levels deep.
        ASSERT_TRUE(parsed) << c.text.substr(0, 60) << ": " << parsed.error();
        EXPECT_EQ(parsed->too_deep, c.too_deep) << c.text.substr(0, 60);
        EXPECT_EQ(parsed->value.dump(), c.kept) << c.text.substr(0, 60);
    }
    // Numbers keep the parser's kinds: only -0 gives a signed zero.
    auto numbers = parse_json_bounded(R"([-0,0])");
    ASSERT_TRUE(numbers);
    // `-0` is kept as a signed integer, while `0` is unsigned.
    EXPECT_TRUE(numbers->value[0].is_number_integer() && !numbers->value[0].is_number_unsigned());
    EXPECT_TRUE(numbers->value[1].is_number_unsigned());

    const std::string deep = nested_json(100'000);
    for (const std::string& bad :
         {std::string(), std::string("[1] 2"), std::string("[1,]"), std::string("\xEF\xBB\xBF[]"),
          std::string("[\"a\0\"]", 5), std::string("[]\0", 3), deep.substr(1)}) {
        EXPECT_FALSE(parse_json_bounded(bad)) << bad.substr(0, 60);
    }
}

// What reading one text takes is bounded as well: a dense line of the command lines' largest
// size is refused whole (nothing of it kept, its memory released) within the bound, however its
// shape; long texts and moderately dense values still read, and a text that is not JSON is
// still told as such after the bound was passed.
TEST(BoundedParse, MemoryIsBoundedWhateverTheShape) {
    // Repeats the element until the text reaches `bytes`, then adds one more. For array_of("0",
    // 4), the text grows "[" → "[0," → "[0,0," (5 ≥ 4), and the result is "[0,0,0]".
    auto array_of = [](std::string_view element, std::size_t bytes) {
        std::string text = "[";
        while (text.size() < bytes) {
            text.append(element).append(",");
        }
        return text.append(element).append("]");
    };
    // 16 MiB.
    constexpr std::size_t kLine = std::size_t{16} << 20;
    const std::string empty_objects = array_of("{}", kLine - 64);
    struct Case {
        std::string text;
        bool too_large;
    };
    // Dense values of the same size are refused whatever their element shape, while long strings,
    // escaped text and long digit runs of that size still read.
    const Case cases[] = {
        {empty_objects, true},
        {R"({"id":7,"args":)" + array_of("{}", kLine - 128) + "}", true},
        {array_of("0", kLine - 64), true},
        {array_of("[[[[[[[[[[]]]]]]]]]]", kLine - 64), true},
        {R"({"id":7,"args":{"a":")" + std::string(kLine - 64, 'a') + R"("}})", false},
        {array_of(R"("\u00e9\n\t\"\\ \u20ac\ud83d\ude00")", kLine - 64), false},
        {array_of("123456789012345678901234567890", kLine - 64), false},
        {array_of("{}", 1 << 20), false},
        // The parser alone would take more than the bound: refused unread.
        {std::string(28u << 20, ' ') + "0", true},
        // One long text: its value fits the bound alone, but not beside the parser's share.
        {"\"" + std::string(20u << 20, 'a') + "\"", false},
        {"\"" + std::string(25u << 20, 'a') + "\"", true},
    };
    for (const Case& c : cases) {
        // The peak is compared only where resident size is meaningful and the reset worked.
        const bool measured = test::kResidentSizeMeaningful && test::reset_peak_resident();
        const auto before = test::peak_resident_mib();
        auto parsed = parse_json_bounded(c.text);
        const auto peak = test::peak_resident_mib();
        const std::string shown = c.text.substr(0, 40);
        ASSERT_TRUE(parsed) << shown << ": " << parsed.error();
        EXPECT_EQ(parsed->too_large, c.too_large) << shown;
        // The count of bytes built must stay within the bound even for a refused text, which shows
        // the refusal happens while building.
        EXPECT_LE(parsed->built_bytes, kBoundedJsonMemoryBound) << shown;
        // A refused text keeps nothing: its value is null exactly when it is too large.
        EXPECT_EQ(parsed->value.is_null(), c.too_large) << shown;
        if (measured && before && peak) {
            // The bound, with room for the allocator's own.
            EXPECT_LT(*peak - *before, 192.0) << shown;
        }
    }
    // The refusal text must keep naming the 160 MiB figure.
    EXPECT_EQ(memory_limit_text(), "ocupa más de 160 MiB en memoria");
    // Not JSON after the bound was passed: still a failure, not a refusal.
    EXPECT_FALSE(parse_json_bounded(empty_objects.substr(0, empty_objects.size() - 1)));
    EXPECT_FALSE(parse_json_bounded(empty_objects + "x"));
}

// Keys are merged in one pass: many distinct keys, and many repeats of a few, both read as
// assigning the members one by one would (a repeated key keeps its first place and its last
// value).
TEST(BoundedParse, ManyKeysDistinctOrRepeated) {
    struct Case {
        std::size_t members;
        std::size_t distinct;
    };
    // Covers all keys distinct, few keys repeated many times, and a small case.
    for (const Case c : {Case{200'000, 200'000}, Case{200'000, 7}, Case{20, 3}}) {
        std::string text = "{";
        for (std::size_t i = 0; i < c.members; ++i) {
            // Member i has key "k" + (i mod distinct) and value i, so the expected result can be
            // computed.
            text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i % c.distinct) +
                    "\":" + std::to_string(i);
        }
        text += "}";
        auto parsed = parse_json_bounded(text);
        ASSERT_TRUE(parsed) << parsed.error();
        const Json& value = parsed->value;
        ASSERT_EQ(value.size(), c.distinct);
        std::size_t position = 0;
        for (const auto& [key, member] : value.items()) {
            const std::size_t k = position++;
            // Each key keeps the place of its first appearance, so position k holds "k" + k.
            ASSERT_EQ(key, "k" + std::to_string(k));
            // The last of the members with this key.
            const std::size_t last = k + (c.members - 1 - k) / c.distinct * c.distinct;
            ASSERT_EQ(member.get<std::size_t>(), last) << key;
        }
    }
    // Nested objects are merged too, each on its own.
    auto nested = parse_json_bounded(
        R"({"a":{"x":1,"y":2,"x":3},"b":[{"z":1,"z":{"q":0}}],"a":{"w":4,"w":5}})");
    ASSERT_TRUE(nested);
    // Each object is merged on its own. The second "a" replaces the whole first object, so x and y
    // vanish, and "z" keeps its last value, the object.
    EXPECT_EQ(nested->value.dump(), R"({"a":{"w":5},"b":[{"z":{"q":0}}]})");
}

// Merging duplicate keys costs O(n log n) key comparisons whatever the keys: keys that collide
// under the standard hash, repeats, long shared prefixes and sorted runs alike. Each result is
// what assigning the members one by one gives.
TEST(ObjectMembers, MergeCostsNLogNComparisonsWhateverTheKeys) {
    // With n = 65,536, bit_width gives log2 = 17 and the bound is 6·65,536·17 comparisons.
    constexpr std::size_t n = 65'536;
    auto numbered = [](std::string prefix, std::size_t count, std::size_t distinct,
                       bool descending = false) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t k = (descending ? count - 1 - i : i) % distinct;
            keys.push_back(prefix + std::to_string(k));
        }
        return keys;
    };
    struct Case {
        const char* what;
        std::vector<std::string> keys;
    };
    std::vector<std::string> colliding = colliding_keys(n, 2 * n, 4'096);
    std::vector<std::string> colliding_twice = colliding;
    // The same keys twice over make every key a duplicate.
    colliding_twice.insert(colliding_twice.end(), colliding.begin(), colliding.end());
    const Case cases[] = {
        {"distinct keys", numbered("k", n, n)},
        {"keys colliding under the standard hash", colliding},
        {"colliding keys, each given twice", colliding_twice},
        {"one key", numbered("k", n, 1)},
        {"seven keys", numbered("k", n, 7)},
        {"descending keys", numbered("k", n, n, true)},
        {"keys sharing a 1,000-character prefix", numbered(std::string(1'000, 'p'), 4'096, 4'096)},
        {"sixteen keys, each given once", numbered("k", 16, 16)},
        {"seventeen keys, one given twice", numbered("k", 17, 16)},
    };
    for (const auto& c : cases) {
        Json::object_t members;
        // The reference result of assigning one by one: the index of each key's first and last
        // appearance.
        std::map<std::string, std::pair<std::size_t, std::size_t>> first_and_last;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            // Every member is appended with its index as the value, duplicates included, before
            // the merge.
            append_member(members, c.keys[i]) = i;
            auto [it, fresh] = first_and_last.try_emplace(c.keys[i], i, i);
            it->second.second = i;
        }
        const std::size_t count = c.keys.size();
        // merge_duplicate_keys returns the number of key comparisons it made, and that is what the
        // bound checks.
        const std::size_t comparisons = merge_duplicate_keys(members);
        // For example, bit_width(16) is 5 and bit_width(65,536) is 17.
        const std::size_t log2 = std::bit_width(count);
        std::printf("[figures] %s: %zu members, %zu comparisons\n", c.what, count, comparisons);
        EXPECT_LE(comparisons, 6 * count * log2) << c.what;

        ASSERT_EQ(members.size(), first_and_last.size()) << c.what;
        std::size_t previous_first = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // The members are read by position through the Container base so that their order can
            // be checked.
            const auto& [key, value] = static_cast<Json::object_t::Container&>(members)[i];
            const auto& [first, last] = first_and_last.at(key);
            if (i > 0) {
                // First appearances must strictly increase, so order of first appearance is kept.
                ASSERT_GT(first, previous_first) << c.what << ": " << key;
            }
            previous_first = first;
            // Each kept value is the last index given for that key.
            ASSERT_EQ(value.get<std::size_t>(), last) << c.what << ": " << key;
        }
    }
}

// What one document takes once read is capped while it is built: a dense array of 20 MB is
// refused long before it would take gigabytes, and a long text still reads.
TEST(JsonRecordRead, DocumentMemoryIsCapped) {
    std::string dense = R"({"token":"t","n":[)";
    // About 20 MB of zeros; every element adds a full value to the tree, so it is far denser than
    // the text itself.
    while (dense.size() < 20'000'000) {
        dense += "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,";
    }
    dense += "0]}";
    const bool measured = test::kResidentSizeMeaningful && test::reset_peak_resident();
    const auto before = test::peak_resident_mib();
    auto refused = read_json_text<One>(dense);
    const auto peak = test::peak_resident_mib();
    ASSERT_FALSE(refused);
    // The refusal names the 64 MiB cap that the reader enforces while building.
    EXPECT_EQ(refused.error(), "document takes more than 64 MiB in memory");
    if (measured && before && peak) {
        // The cap and the array's last growth, with room for the allocator's own.
        EXPECT_LT(*peak - *before, 96.0);
    }
    // A long text takes about its own size.
    const std::string text(24u << 20, 'a');
    // A 24 MiB string is under the cap, so it must read whole.
    auto long_text = read_json_text<One>(R"({"token":")" + text + R"("})");
    ASSERT_TRUE(long_text) << long_text.error();
    EXPECT_EQ(long_text->token.size(), text.size());
}

// The first type error differs with member order. The ordered Json meets "id" first, while
// nlohmann::json visits "flag" first because it sorts keys.
TEST(JsonRecordRead, FromParsedValues) {
    // An ordered value is visited in its own order, a sorted one in ascending key order.
    Json ordered = Json::object();
    ordered["id"] = 1;
    ordered["flag"] = "no";
    EXPECT_EQ(read_json_value<Sample>(ordered).error(),
              "invalid type: integer `1`, expected a string");
    nlohmann::json sorted = {{"id", 1}, {"flag", "no"}};
    EXPECT_EQ(read_json_value<Sample>(sorted).error(),
              "invalid type: string \"no\", expected a boolean");

    Json good = Json::parse(kMinimal);
    ASSERT_TRUE(read_json_value<Sample>(good).has_value());
    EXPECT_EQ(write_json_text(*read_json_value<Sample>(good)), kMinimal);
    // Values also accept the array form, with the same length message.
    EXPECT_EQ(read_json_value<Sample>(Json::parse("[\"x\"]")).error(),
              "invalid length 1, expected struct Sample with 6 elements");
}

// read_json_as reads one field type alone, with the same error texts. An optional turns null into
// nullopt, and a vector may mix array and object forms.
TEST(JsonRecordRead, SingleFieldValues) {
    EXPECT_EQ(read_json_as<std::string>(Json("é")), "é");
    EXPECT_EQ(read_json_as<std::string>(Json(nullptr)).error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(read_json_as<std::optional<std::string>>(Json(nullptr)), std::nullopt);
    EXPECT_EQ(read_json_as<std::optional<std::uint32_t>>(Json(7)), 7u);
    EXPECT_EQ(read_json_as<std::optional<std::uint32_t>>(Json(-7)).error(),
              "invalid value: integer `-7`, expected u32");
    EXPECT_EQ(read_json_as<std::uint32_t>(Json(2.0)).error(),
              "invalid type: floating point `2.0`, expected u32");
    EXPECT_EQ(read_json_as<bool>(Json::array()).error(),
              "invalid type: sequence, expected a boolean");
    EXPECT_EQ(read_json_as<std::vector<One>>(Json::parse(R"([["a"],{"token":"b"}])"))->size(), 2u);
}

// An any-value field is kept as a sorted tree in which the last duplicate wins. Written back, -0
// becomes -0.0, 2.50 becomes 2.5 and 1e2 becomes 100.0.
TEST(JsonRecordRead, AnyValueFieldKeepsTreeSortedWithLastDuplicateWinning) {
    auto record = read_json_text<Anything>(
        R"({"value":{"b":1,"a":[true,null,-0,2.50,-7],"b":{"z":"é","y":1e2}},"name":"n"})");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(to_json_text(record->value),
              R"({"a":[true,null,-0.0,2.5,-7],"b":{"y":100.0,"z":"é"}})");
    EXPECT_EQ(write_json_text(*record),
              R"({"value":{"a":[true,null,-0.0,2.5,-7],"b":{"y":100.0,"z":"é"}},"name":"n"})");

    auto null_value = read_json_text<Anything>(R"({"value":null,"name":"n"})");
    ASSERT_TRUE(null_value.has_value());
    EXPECT_TRUE(null_value->value.is_null());
    // Even a field that accepts null must have its key present.
    EXPECT_EQ(read_json_text<Anything>(R"({"name":"n"})").error(), "missing field `value`");
}

// These are the texts that follow "expected" in the type and length errors above.
TEST(JsonRecordRead, ExpectationTexts) {
    EXPECT_EQ(expectation_text<Sample>(), "struct Sample");
    EXPECT_EQ(array_expectation_text<Sample>(), "struct Sample with 6 elements");
    EXPECT_EQ(array_expectation_text<One>(), "struct One with 1 element");
}

// Only the quote, the backslash and control characters below 0x20 are escaped. Slash, DEL and
// non-ASCII bytes are written as they are.
TEST(JsonWrite, CompactWithOnlyRequiredEscapes) {
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"ñ é 😀 \xE2\x80\xA8", "\"ñ é 😀 \xE2\x80\xA8\""},
        // Invalid UTF-8 never fails the writer.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_text(Json(std::string(c.input))), c.expected) << c.input;
    }
    // The length-3 constructor keeps the NUL inside the string, where it is written as an escape.
    EXPECT_EQ(to_json_text(Json(std::string("a\0b", 3))), R"("a\u0000b")");

    // In a default Sample the optional fields are null and flag is false; a count of 4294967295 is
    // written exactly.
    Sample sample;
    sample.id = "i";
    sample.count = 4294967295u;
    sample.items = {{"x", std::nullopt}};
    EXPECT_EQ(
        write_json_text(sample),
        R"({"id":"i","note":null,"flag":false,"count":4294967295,"items":[{"a":"x","b":null}],"extra":null})");
}

}  // namespace
}  // namespace cq::json
