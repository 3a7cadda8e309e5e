#pragma once

#include <cstdint>
#include <span>

namespace cq {

// The two template PNGs from core/assets/templates, built into the program (the definitions
// are generated from the files at build time).
std::span<const std::uint8_t> embedded_template_a_png();
std::span<const std::uint8_t> embedded_template_b_png();

}  // namespace cq
