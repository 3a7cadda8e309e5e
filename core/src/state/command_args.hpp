#pragma once

#include "json/json.hpp"
#include "runtime/held_bytes.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cq {

// How a command reads one argument out of the page's JSON object.
enum class ArgType {
    Text,          // required; a JSON string
    OptionalText,  // missing or null = none; else a JSON string
    OptionalU32,   // missing or null = none; else an integer 0..4294967295 written without sign
};

struct ArgDecl {
    std::string key;
    ArgType type;
};

// The arguments of one call, read by their declared list. Asking for a key the list did not declare
// (or with another type) is a programming error and throws std::logic_error.
class CommandArgs {
  public:
    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;

    // The text moved out, for the one who uses it last; an empty text is left in its place.
    std::string take_text(std::string_view key);
    std::optional<std::string> take_optional_text(std::string_view key);

    // What the texts hold in the commands' shared count, given back when the arguments go (or
    // the share is moved on with a text, to whoever builds from it).
    HeldShare& memory() { return memory_; }

  private:
    friend std::expected<CommandArgs, std::string> read_command_args(std::string_view,
                                                                     const std::vector<ArgDecl>&,
                                                                     Json, HeldShare);
    using Value =
        std::variant<std::string, std::optional<std::string>, std::optional<std::uint32_t>>;
    std::map<std::string, Value, std::less<>> values_;
    HeldShare memory_;
};

// Reads every declared argument; unknown keys are ignored. A null or missing `args` counts as
// an empty object. The error text names the argument and the command. Numbers are taken as the
// JSON parser gives them: a zero of signed kind is the text -0 and is refused, so arguments built
// in code write a zero count as 0u. Texts are moved out of `args`, never copied, and the rest of
// it is released; `memory`, what `args` held in the commands' shared count, keeps only what the
// texts hold.
std::expected<CommandArgs, std::string> read_command_args(std::string_view command,
                                                          const std::vector<ArgDecl>& decls,
                                                          Json args, HeldShare memory = {});

}  // namespace cq
