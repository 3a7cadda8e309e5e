/*
 * Splits what is read from a descriptor into lines while keeping memory bounded. `next` takes
 * bytes from the current chunk through `take_from_buffer`, and calls `fill` only once that chunk
 * is spent. `fill` blocks in poll on the data descriptor and on the wake descriptor if there is
 * one. `line_`, `skipping_` and `ended_` carry a partial line across chunks and across calls. Once
 * the input has ended, every later `next` returns End.
 */
#include "runtime/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cq {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line, int wake_fd)
    : fd_(fd), max_line_(max_line), wake_fd_(wake_fd) {}

bool LineReader::take_from_buffer() {
    const char* begin = buffer_.data() + buffer_pos_;
    const std::size_t left = buffer_.size() - buffer_pos_;
    const void* nl = std::memchr(begin, '\n', left);
    // `part` counts the bytes before the break, or all remaining bytes when the chunk holds no
    // break.
    const std::size_t part = nl ? static_cast<const char*>(nl) - begin : left;
    if (!skipping_) {
        // Never more than one byte past the bound is kept.
        const std::size_t room = max_line_ + 1 - line_.size();
        line_.append(begin, part < room ? part : room);
    }
    buffer_pos_ += nl ? part + 1 : part;
    return nl != nullptr;
}

bool LineReader::fill(Item& stop) {
    buffer_.resize(kChunk);
    buffer_pos_ = 0;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // A timeout of -1 waits with no limit.
        int r = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // The wake descriptor wins over pending data. The buffer is emptied, so the next call
        // polls again.
        if (r > 0 && wake_fd_ >= 0 && fds[1].revents != 0) {
            buffer_.clear();
            stop.kind = Kind::Woken;
            return false;
        }
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A read error other than EINTR or EAGAIN ends the input just as 0 does.
        if (n <= 0) {
            buffer_.clear();
            ended_ = true;
            stop.kind = Kind::End;
            return false;
        }
        buffer_.resize(static_cast<std::size_t>(n));
        return true;
    }
}

LineReader::Item LineReader::next() {
    Item item;
    for (;;) {
        if (buffer_pos_ < buffer_.size()) {
            bool ended_line = take_from_buffer();
            if (!skipping_ && line_.size() > max_line_) {
                // Refused now, whatever the rest of the line; its memory goes at once.
                std::string().swap(line_);
                // If the break was in the same chunk, nothing of the line is left to skip.
                skipping_ = !ended_line;
                item.kind = Kind::TooLong;
                return item;
            }
            if (ended_line) {
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                item.kind = Kind::Line;
                item.text = std::move(line_);
                line_.clear();
                return item;
            }
            continue;
        }
        if (ended_) {
            return item;
        }
        if (!fill(item)) {
            // A last line without its line break still counts.
            if (item.kind == Kind::End && !skipping_ && !line_.empty()) {
                item.kind = Kind::Line;
                item.text = std::move(line_);
                line_.clear();
            }
            return item;
        }
    }
}

}  // namespace cq
