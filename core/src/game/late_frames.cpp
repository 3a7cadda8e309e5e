#include "game/late_frames.hpp"

#include "runtime/logger.hpp"

namespace cq {

void LateFrameNotice::late() {
    if (late_) {
        return;
    }
    late_ = true;
    log::err(
        "[detector] OBS no da la captura de pantalla en 2 s: no se buscan muertes hasta que "
        "vuelva a darla a tiempo");
}

void LateFrameNotice::in_time() {
    if (!late_) {
        return;
    }
    late_ = false;
    log::err("[detector] OBS vuelve a dar la captura de pantalla a tiempo");
}

}  // namespace cq
