#pragma once

namespace cq {

// Says once on standard error that the detector's screenshots stopped coming within the tick's
// limit, and once more when they come in time again: a detector that skips every tick would
// otherwise be silent.
class LateFrameNotice {
  public:
    // A tick gave up on its requests at the limit.
    void late();
    // A tick's screenshot answer came within the limit, whatever it held.
    void in_time();

  private:
    bool late_ = false;
};

}  // namespace cq
