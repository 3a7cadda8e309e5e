#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cq {

// Ids longer than this are not the client's own (it sends decimal counters).
inline constexpr std::size_t kScannedRequestIdMax = 64;

// The `requestId` of a RequestResponse (op 7) read straight off the message's text, building
// nothing: for an answer the reader refused (too deep, too large, not valid JSON), so that its
// request can fail at once. One pass over the text in constant memory; the scan tolerates text
// that is not valid JSON as long as the top-level object and its `d` object can be followed.
// Nothing when the text does not show op 7 and a text `requestId` inside `d`.
std::optional<std::string> scan_answer_request_id(std::string_view text);

// The same scan over a message's text given piece by piece, as it is read: a message too large
// to be held is followed without keeping any of it.
class AnswerRequestIdScan {
  public:
    void feed(std::string_view piece);
    // The id, once the whole text has been fed.
    std::optional<std::string> finish();

  private:
    enum class Step : std::uint8_t {
        Open,        // before the top-level object
        FirstKey,    // just inside an object: its end or a key
        Key,         // after a comma: a key
        InKey,       // inside a key's text
        Colon,       // after a key
        Value,       // before a member's value
        OpDigits,    // inside op's digits
        OpEnd,       // after op's digits: what follows tells whether they are an integer
        InId,        // inside requestId's text
        Skip,        // passing over a value
        AfterValue,  // a comma or the end of the object
        Done,        // nothing further can change the outcome
    };
    enum class Member : std::uint8_t { Other, Op, D, RequestId };
    enum class TextEnd : std::uint8_t { More, End, Malformed };

    // Whether `c` was taken; a character not taken is looked at again in the new step.
    bool take(char c);
    TextEnd text_char(char c, std::size_t limit);
    void close_object();

    Step step_ = Step::Open;
    bool in_d_ = false;
    Member member_ = Member::Other;
    // The key or id being read, up to its limit; `fits_` false once something did not fit.
    std::string text_;
    bool fits_ = true;
    // Inside a text: 0 none, 1 after a backslash, 2 to 5 the hexadecimal digits of \u read.
    std::uint8_t escape_ = 0;
    std::uint32_t code_ = 0;
    // Passing over a value: its nesting, counted, not matched.
    std::size_t depth_ = 0;
    bool skip_in_text_ = false;
    bool skip_escaped_ = false;
    std::int64_t digits_value_ = 0;
    std::size_t digits_ = 0;
    std::optional<std::int64_t> op_;
    std::optional<std::string> id_;
};

}  // namespace cq
