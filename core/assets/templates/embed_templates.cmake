# Script mode: writes OUT, a C++ source holding the bytes of A_PNG and B_PNG.
function(bytes_of file var)
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " hex "${hex}")
    set(${var} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of("${A_PNG}" a_bytes)
bytes_of("${B_PNG}" b_bytes)
file(WRITE "${OUT}.tmp" "// Generated from core/assets/templates at build time; do not edit.
#include \"detector/detector_templates.hpp\"

namespace cq {
namespace {
const std::uint8_t kTemplateA[] = {
    ${a_bytes}
};
const std::uint8_t kTemplateB[] = {
    ${b_bytes}
};
}  // namespace

std::span<const std::uint8_t> embedded_template_a_png() { return kTemplateA; }
std::span<const std::uint8_t> embedded_template_b_png() { return kTemplateB; }

}  // namespace cq
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
