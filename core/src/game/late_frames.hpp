#pragma once

#include <chrono>

namespace cq {

// Says once on standard error that the detector's screenshots stopped coming within the tick's
// limit, and once more when they come in time again: a detector that skips every tick would
// otherwise be silent.
class LateFrameNotice {
  public:
    explicit LateFrameNotice(std::chrono::milliseconds limit) : limit_(limit) {}

    // A tick gave up on its requests at the limit.
    void late();
    // OBS answered a tick's requests within the limit, whatever the answer held.
    void in_time();

  private:
    std::chrono::milliseconds limit_;
    bool late_ = false;
};

}  // namespace cq
