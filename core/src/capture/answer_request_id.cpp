/*
 * Scans a JSON message's text one character at a time, as a state machine, to learn whether its
 * top-level "op" is the integer 7 and its "d" object holds a text "requestId", building no values.
 * feed hands each character to take; take returns false when it moved to a new step without
 * consuming, and feed offers the same character again. Keys and ids pass through text_char, which
 * decodes escapes and caps length; uninteresting values are passed over in the Skip step;
 * close_object leaves d or ends the scan. finish settles an op whose digits ended the text and
 * gives the id only for op 7.
 */
#include "capture/answer_request_id.hpp"

namespace cq {

namespace {

// Keys compared are short; a longer one is none of them.
constexpr std::size_t kKeyMax = 16;
// An integer of more digits is not one the scan takes.
constexpr std::size_t kDigitsMax = 18;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::uint32_t> hex_value(char h) {
    if (h >= '0' && h <= '9') {
        return static_cast<std::uint32_t>(h - '0');
    }
    if (h >= 'a' && h <= 'f') {
        return static_cast<std::uint32_t>(h - 'a' + 10);
    }
    if (h >= 'A' && h <= 'F') {
        return static_cast<std::uint32_t>(h - 'A' + 10);
    }
    return std::nullopt;
}

// The character a one-letter escape stands for; nothing when there is no such escape.
std::optional<char> simple_escape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> scan_answer_request_id(std::string_view text) {
    AnswerRequestIdScan scan;
    scan.feed(text);
    return scan.finish();
}

void AnswerRequestIdScan::feed(std::string_view piece) {
    for (char c : piece) {
        // Once Done nothing can change the outcome, so the rest of the piece is not looked at.
        if (step_ == Step::Done) {
            return;
        }
        // Each non-consuming return moves to a step that consumes that character sooner or later,
        // as OpDigits to OpEnd to AfterValue for a comma after op's digits, so this loop ends.
        while (!take(c)) {
        }
    }
}

std::optional<std::string> AnswerRequestIdScan::finish() {
    // Digits at the very end are an integer: nothing follows them.
    if (step_ == Step::OpDigits || step_ == Step::OpEnd) {
        // With the text "{\"op\":7" the scan stops in OpDigits holding 7; this line makes op_ 7
        // since no terminator will come.
        op_ = digits_value_;
    }
    step_ = Step::Done;
    // A text broken further on still tells its id when both were seen before the break.
    if (op_ != 7 || !id_) {
        return std::nullopt;
    }
    return id_;
}

AnswerRequestIdScan::TextEnd AnswerRequestIdScan::text_char(char c, std::size_t limit) {
    std::optional<char> plain;
    // escape_ 1 is the character after a backslash; "u" starts four hexadecimal digits, counted as
    // escape_ 2 to 5.
    if (escape_ == 1) {
        if (c == 'u') {
            escape_ = 2;
            code_ = 0;
            return TextEnd::More;
        }
        plain = simple_escape(c);
        if (!plain) {
            return TextEnd::Malformed;
        }
        escape_ = 0;
    } else if (escape_ >= 2) {
        auto v = hex_value(c);
        if (!v) {
            return TextEnd::Malformed;
        }
        code_ = code_ << 4 | *v;
        if (++escape_ < 6) {
            return TextEnd::More;
        }
        escape_ = 0;
        // Only plain ASCII counts; anything else cannot be one of the client's ids.
        if (code_ >= 0x80) {
            // The text is still read to its closing quote, but with fits_ false it matches no key
            // and yields no id.
            fits_ = false;
            return TextEnd::More;
        }
        plain = static_cast<char>(code_);
    } else if (c == '"') {
        return TextEnd::End;
    } else if (c == '\\') {
        escape_ = 1;
        return TextEnd::More;
    } else {
        plain = c;
    }
    // Past the limit characters are dropped and fits_ cleared, so memory stays bounded and a long
    // key cannot match a short name by truncation.
    if (text_.size() < limit) {
        text_.push_back(*plain);
    } else {
        fits_ = false;
    }
    return TextEnd::More;
}

void AnswerRequestIdScan::close_object() {
    // Closing d returns to the top-level object's members; closing the top level ends the scan.
    if (in_d_) {
        in_d_ = false;
        step_ = Step::AfterValue;
    } else {
        step_ = Step::Done;
    }
}

bool AnswerRequestIdScan::take(char c) {
    auto start_text = [&](Step next) {
        text_.clear();
        fits_ = true;
        escape_ = 0;
        step_ = next;
    };
    auto start_skip = [&] {
        depth_ = 0;
        skip_in_text_ = false;
        skip_escaped_ = false;
        step_ = Step::Skip;
    };
    switch (step_) {
        case Step::Open:
            if (!is_space(c)) {
                // A top-level value that is not an object ends the scan with nothing.
                step_ = c == '{' ? Step::FirstKey : Step::Done;
            }
            return true;
        case Step::FirstKey:
        case Step::Key:
            if (is_space(c)) {
                return true;
            }
            if (c == '"') {
                start_text(Step::InKey);
            } else if (c == '}' && step_ == Step::FirstKey) {
                close_object();
            } else {
                step_ = Step::Done;
            }
            return true;
        case Step::InKey:
            switch (text_char(c, kKeyMax)) {
                case TextEnd::More:
                    break;
                case TextEnd::Malformed:
                    step_ = Step::Done;
                    break;
                case TextEnd::End: {
                    // A key that did not fit is compared as the empty key, so it matches none of
                    // the names.
                    const std::string_view key = fits_ ? std::string_view(text_) : "";
                    // Inside d only requestId matters; at the top level only op and d.
                    if (in_d_) {
                        member_ = key == "requestId" ? Member::RequestId : Member::Other;
                    } else {
                        member_ = key == "op" ? Member::Op : key == "d" ? Member::D : Member::Other;
                    }
                    step_ = Step::Colon;
                    break;
                }
            }
            return true;
        case Step::Colon:
            if (!is_space(c)) {
                step_ = c == ':' ? Step::Value : Step::Done;
            }
            return true;
        case Step::Value:
            if (is_space(c)) {
                return true;
            }
            // Of a key given twice the last one counts, as when the message is read.
            if (member_ == Member::Op) {
                // Resetting before the value is checked makes a later op that is not an integer,
                // or a later d that is not an object, erase what an earlier one gave.
                op_.reset();
                if (is_digit(c)) {
                    digits_value_ = c - '0';
                    digits_ = 1;
                    step_ = Step::OpDigits;
                    return true;
                }
            } else if (member_ == Member::D) {
                id_.reset();
                if (c == '{') {
                    in_d_ = true;
                    step_ = Step::FirstKey;
                    return true;
                }
            } else if (member_ == Member::RequestId) {
                id_.reset();
                if (c == '"') {
                    start_text(Step::InId);
                    return true;
                }
            }
            // The character is not consumed, so the opening quote of a text or the "[" of an array
            // starts the skip with the right state.
            start_skip();
            return false;
        case Step::OpDigits:
            // A 19th digit falls to OpEnd, which sees a digit, not a terminator, and skips the
            // value, so such an op never counts.
            if (is_digit(c) && digits_ < kDigitsMax) {
                digits_value_ = digits_value_ * 10 + (c - '0');
                ++digits_;
                return true;
            }
            step_ = Step::OpEnd;
            return false;
        case Step::OpEnd:
            if (is_space(c)) {
                return true;
            }
            // A fraction, an exponent or more digits make it another number.
            if (c == ',' || c == '}' || c == ']') {
                // For ":7}" the digits end at "}" and op_ becomes 7; for ":7.5" the "." sends the
                // value to Skip and op_ stays unset.
                op_ = digits_value_;
                step_ = Step::AfterValue;
            } else {
                start_skip();
            }
            // The terminator is left for AfterValue, which takes the comma or closes the object.
            return false;
        case Step::InId:
            switch (text_char(c, kScannedRequestIdMax)) {
                case TextEnd::More:
                    break;
                case TextEnd::Malformed:
                    step_ = Step::Done;
                    break;
                case TextEnd::End:
                    // An id that did not fit or held a non-ASCII escape stays unset, as it was
                    // reset when the value began.
                    if (fits_) {
                        id_ = text_;
                    }
                    step_ = Step::AfterValue;
                    break;
            }
            return true;
        case Step::Skip:
            // Brackets are only counted, not matched: the scan follows the structure, it does
            // not check it.
            if (skip_in_text_) {
                // Escaped characters in a skipped text, "\"" included, are passed over, so quotes
                // and brackets inside text are not counted.
                if (skip_escaped_) {
                    skip_escaped_ = false;
                } else if (c == '\\') {
                    skip_escaped_ = true;
                } else if (c == '"') {
                    skip_in_text_ = false;
                    // A bare text value at depth 0 ends with its closing quote.
                    if (depth_ == 0) {
                        step_ = Step::AfterValue;
                    }
                }
                return true;
            }
            if (c == '"') {
                skip_in_text_ = true;
            } else if (c == '[' || c == '{') {
                ++depth_;
            } else if (c == ']' || c == '}') {
                // A scalar such as true or 12 at depth 0 ends at the enclosing closing bracket,
                // which is left for AfterValue.
                if (depth_ == 0) {
                    // The end of the enclosing object.
                    step_ = Step::AfterValue;
                    return false;
                }
                // For "[1,[2]]" the count goes 1, 2, 1, 0 and the last "]" ends the skip.
                if (--depth_ == 0) {
                    step_ = Step::AfterValue;
                }
            } else if (c == ',' && depth_ == 0) {
                step_ = Step::AfterValue;
                return false;
            }
            return true;
        case Step::AfterValue:
            if (is_space(c)) {
                return true;
            }
            if (c == ',') {
                step_ = Step::Key;
            } else if (c == '}' || c == ']') {
                // A closing bracket of either kind ends the object: the scan does not check
                // pairs.
                close_object();
            } else {
                // Anything else between members ends the scan; whatever op and id were already
                // seen still count in finish.
                step_ = Step::Done;
            }
            return true;
        case Step::Done:
            return true;
    }
    return true;
}

}  // namespace cq
