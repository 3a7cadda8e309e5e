#pragma once

#include <cstddef>
#include <string>

namespace cq {

// Lines read from a descriptor, each held in memory only up to a bound: a longer line is
// reported as soon as it passes the bound, and the rest of it is skipped as it arrives.
class LineReader {
  public:
    enum class Kind {
        Line,     // `text` holds the line, without its line break
        TooLong,  // the line passed the bound; reading goes on after its line break
        End,      // end of input (or a read error); a last line without a break came before
        Woken,    // the wake descriptor became readable
    };
    struct Item {
        Kind kind = Kind::End;
        std::string text;
    };

    // `wake_fd` (-1: none) is watched beside `fd`; it is never read here.
    LineReader(int fd, std::size_t max_line, int wake_fd = -1);

    Item next();

  private:
    // Takes what the buffer holds up to and including a line break; true when the line ended.
    bool take_from_buffer();
    // Waits for input or the wake descriptor and reads one chunk; false at end or when woken.
    bool fill(Item& stop);

    int fd_;
    std::size_t max_line_;
    int wake_fd_;
    std::string buffer_;
    std::size_t buffer_pos_ = 0;
    std::string line_;
    bool skipping_ = false;  // inside a line that passed the bound
    bool ended_ = false;
};

}  // namespace cq
