/*
 * Checks a command's JSON arguments against declared keys and types, and moves them into a
 * CommandArgs map of typed values that the accessors read back by key. The page's texts are moved
 * rather than copied, and their block sizes are summed. The rest of the JSON is released early,
 * and the held memory share is then adjusted from its total and that sum. Any wrong shape yields
 * an error text and no CommandArgs.
 */
#include "state/command_args.hpp"

#include "json/memory_cap.hpp"
#include "json/value_release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace cq {

namespace {

// `Values` is the map, const or not.
template <class T, class Values>
auto& get_value(Values& values, std::string_view key) {
    // A missing key or a different type is a mismatch between the declarations and the calling
    // code, not bad page input, so it throws a logic_error rather than returning an error text.
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<T>(it->second)) {
        throw std::logic_error(fmt::format("argument {} was not declared with this type", key));
    }
    return std::get<T>(it->second);
}

std::optional<std::uint32_t> as_u32(const Json& v) {
    // Non-negative integers parse as unsigned, so this path accepts 0 up to 4294967295, and
    // 4294967296 is rejected. Fractional numbers fail both tests.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(n);
        }
    } else if (v.is_number_integer()) {
        // The parser gives a signed zero only for the text -0: a negative number, not a count.
        auto n = v.get<std::int64_t>();
        if (n > 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(n);
        }
    }
    return std::nullopt;  // negative (-0 included), too large, fractional or not a number
}

}  // namespace

const std::string& CommandArgs::text(std::string_view key) const {
    return get_value<std::string>(values_, key);
}

const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
    return get_value<std::optional<std::string>>(values_, key);
}

std::optional<std::uint32_t> CommandArgs::optional_u32(std::string_view key) const {
    return get_value<std::optional<std::uint32_t>>(values_, key);
}

std::string CommandArgs::take_text(std::string_view key) {
    return std::move(get_value<std::string>(values_, key));
}

std::optional<std::string> CommandArgs::take_optional_text(std::string_view key) {
    return std::move(get_value<std::optional<std::string>>(values_, key));
}

std::expected<CommandArgs, std::string> read_command_args(std::string_view command,
                                                          const std::vector<ArgDecl>& decls,
                                                          Json args, HeldShare memory) {
    // What is left of the page's value goes as soon as the texts are out, not when the call ends.
    struct Release {
        Json& value;
        ~Release() { json::release_value(value); }
    } release{args};
    // Null stands for no arguments at all, so every key then reads as missing.
    if (!args.is_null() && !args.is_object()) {
        return std::unexpected(
            fmt::format("los argumentos del comando {} deben ser un objeto JSON", command));
    }
    CommandArgs out;
    std::size_t kept = 0;
    // The page's texts are moved on, never copied: they may be large.
    auto take = [&](Json& v) {
        std::string text = std::move(v.get_ref<std::string&>());
        kept += json::text_block_bytes(text);
        return text;
    };
    for (const auto& arg : decls) {
        Json* v = nullptr;
        if (args.is_object()) {
            if (auto it = args.find(arg.key); it != args.end()) {
                v = &*it;
            }
        }
        // Absent covers both a missing key and an explicit null. Text tells the two apart: a
        // missing key gives the missing-argument error, and a null gives the must-be-text error.
        const bool absent = v == nullptr || v->is_null();
        switch (arg.type) {
            case ArgType::Text:
                if (v == nullptr) {
                    return std::unexpected(
                        fmt::format("falta el argumento {} del comando {}", arg.key, command));
                }
                if (!v->is_string()) {
                    return std::unexpected(fmt::format(
                        "el argumento {} del comando {} debe ser un texto", arg.key, command));
                }
                out.values_.emplace(arg.key, take(*v));
                break;
            case ArgType::OptionalText:
                if (!absent && !v->is_string()) {
                    return std::unexpected(
                        fmt::format("el argumento {} del comando {} debe ser un texto o null",
                                    arg.key, command));
                }
                // Missing and null both store an empty optional under the key.
                out.values_.emplace(
                    arg.key, absent ? std::optional<std::string>() : std::optional(take(*v)));
                break;
            case ArgType::OptionalU32: {
                std::optional<std::uint32_t> n;
                if (!absent) {
                    n = as_u32(*v);
                    if (!n) {
                        return std::unexpected(fmt::format(
                            "el argumento {} del comando {} debe ser un entero entre 0 y "
                            "4294967295 o null",
                            arg.key, command));
                    }
                }
                out.values_.emplace(arg.key, n);
                break;
            }
        }
    }
    // The value is released here, before the share is adjusted, instead of only when the guard
    // runs at return.
    json::release_value(args);
    // The argument is the held bytes minus the bytes kept in texts, never below zero: 1000 held
    // and 300 kept gives 700, and 1200 kept gives 0.
    memory.shrink(memory.bytes() - std::min(kept, memory.bytes()));
    out.memory_ = std::move(memory);
    return out;
}

}  // namespace cq
