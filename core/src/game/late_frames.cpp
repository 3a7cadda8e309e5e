/*
 * Logs only when the state changes: late_ records whether the last report was late, so repeated
 * late() or in_time() calls stay silent.
 */
#include "game/late_frames.hpp"

#include "runtime/logger.hpp"

#include <fmt/format.h>

namespace cq {

void LateFrameNotice::late() {
    if (late_) {
        return;
    }
    late_ = true;
    // {:g} prints the limit without trailing zeros, so 2000 ms shows as 2.
    const double seconds = std::chrono::duration<double>(limit_).count();
    log::err(fmt::format(
        "[detector] OBS no da la captura de pantalla en {:g} s: no se buscan muertes hasta que "
        "vuelva a darla a tiempo",
        seconds));
}

void LateFrameNotice::in_time() {
    if (!late_) {
        return;
    }
    late_ = false;
    log::err("[detector] OBS vuelve a dar la captura de pantalla a tiempo");
}

}  // namespace cq
