/*
 * Streams a clip upload as one request body: a prefix text, the clip file's bytes and a suffix
 * text, with the total length known before sending. open_clip_body opens the file, checking a
 * saved replay's name and refusing a final link for it, then hands a shared Streamer to the body's
 * read function. Streamer keeps one position across the three parts, so each read continues where
 * the last one stopped.
 */
#include "backend/clip_body.hpp"

#include "backend/clip_name.hpp"
#include "platform/regular_file.hpp"
#include "runtime/os_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace cq {

namespace {

struct Streamer {
    std::filesystem::path path;
    FileHandle file;
    std::string prefix;
    std::string suffix;
    std::uint64_t file_size = 0;
    std::uint64_t pos = 0;  // over prefix + file + suffix

    // Fills buf with up to n bytes from the current position and returns how many it wrote; 0
    // means all three parts have been sent.
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            if (pos < prefix.size()) {
                std::size_t k = std::min<std::size_t>(n - done, prefix.size() - pos);
                std::memcpy(buf + done, prefix.data() + pos, k);
                done += k;
                pos += k;
                continue;
            }
            std::uint64_t in_file = pos - prefix.size();
            if (in_file < file_size) {
                // The file read is capped by what remains of the file: with a 10-byte prefix, a
                // 100-byte file and n of 64 from position 0, 10 prefix bytes are copied and then
                // at most 54 are asked from the file.
                std::size_t want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(n - done, file_size - in_file));
                ssize_t got = ::read(file.get(), buf + done, want);
                if (got < 0) {
                    // An interrupted read is retried without moving the position.
                    if (errno == EINTR) {
                        continue;
                    }
                    return std::unexpected(clip_read_error(path, os_error_text(errno)));
                }
                // End of file before file_size bytes means the file is shorter than when it was
                // opened, so the declared body length cannot be met.
                if (got == 0) {
                    return std::unexpected(clip_read_error(path, "failed to fill whole buffer"));
                }
                done += static_cast<std::size_t>(got);
                pos += static_cast<std::uint64_t>(got);
                // Hand over what the file gave; the next call continues from here.
                return done;
            }
            // Past the file, bytes come from the suffix; once it is used up the loop stops.
            std::uint64_t in_suffix = in_file - file_size;
            if (in_suffix >= suffix.size()) {
                break;
            }
            std::size_t k = std::min<std::size_t>(n - done, suffix.size() - in_suffix);
            std::memcpy(buf + done, suffix.data() + in_suffix, k);
            done += k;
            pos += k;
        }
        return done;
    }
};

}  // namespace

std::string clip_read_error(const std::filesystem::path& path, std::string_view cause) {
    return fmt::format("no se pudo leer el clip {}: {}", display_path(path), cause);
}

std::string invalid_saved_clip_text(const std::filesystem::path& path) {
    return fmt::format("el clip guardado no es un vídeo válido: {}", display_path(path));
}

std::expected<http::BodySource, std::string> open_clip_body(const std::filesystem::path& path,
                                                            std::string prefix, std::string suffix,
                                                            ClipOrigin origin) {
    const bool saved = origin == ClipOrigin::Saved;
    if (saved && !has_recording_extension(path)) {
        return std::unexpected(invalid_saved_clip_text(path));
    }
    // A saved replay is OBS's word: a link there could point anywhere.
    auto opened = open_regular_file(path, saved ? FinalLink::Refuse : FinalLink::Follow);
    if (!opened) {
        // For a saved replay, any open failure, including a refused link, gives the invalid-clip
        // text instead of the system error.
        return std::unexpected(saved ? invalid_saved_clip_text(path)
                                     : clip_read_error(path, os_error_text(opened.error())));
    }
    auto s = std::make_shared<Streamer>();
    s->path = path;
    s->file = std::move(opened->file);
    s->prefix = std::move(prefix);
    s->suffix = std::move(suffix);
    s->file_size = opened->size;
    http::BodySource src;
    // The total is fixed from the size taken at open; the reads must then supply exactly this many
    // bytes.
    src.size = s->prefix.size() + s->file_size + s->suffix.size();
    // The lambda holds the Streamer by shared pointer, so the file stays open as long as any copy
    // of the body source exists.
    src.read = [s](char* buf, std::size_t n) { return s->read(buf, n); };
    return src;
}

}  // namespace cq
