/*
 * Checks the steps that turn a clip on disk into an upload body: the name sent for a path, which
 * extensions count, how a clip file is opened, the multipart prefix and suffix placed around it,
 * and the body source that streams prefix, file bytes and suffix in that order. Cases run from
 * tables, and each failing row is reported with its own path or name.
 */
#include "backend/clip_body.hpp"
#include "backend/clip_name.hpp"
#include "backend/multipart_form.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cq {
namespace {

// Each row pairs a path with the expected name. Trailing slashes and "." components are skipped. A
// path ending in "..", a path with no ordinary component, and a path whose name has bytes that are
// not valid UTF-8 all fall back to "clip.mp4". A backslash stays part of the name and is not
// treated as a separator.
TEST(ClipName, TakesTheLastOrdinaryComponent) {
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"/data/clips/Replay 2024.mp4", "Replay 2024.mp4"},
        {"/data/clips/a.mov/", "a.mov"},
        {"/data/clips/a.webm//.", "a.webm"},
        {"/data/clips/./a.avi/./", "a.avi"},
        {"rel.mp4", "rel.mp4"},
        {"/", "clip.mp4"},
        {".", "clip.mp4"},
        {"", "clip.mp4"},
        {"/data/..", "clip.mp4"},
        {"/data/bad\xff.mp4", "clip.mp4"},
        {"/data/a\\b.mp4", "a\\b.mp4"},
        {"/data/ñ.mp4", "ñ.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip_name(c.path), c.name) << c.path;
    }
}

// Each of the two invalid bytes becomes its own three-byte replacement sequence, so the text grows
// by four bytes. Valid multibyte text passes through unchanged.
TEST(ClipName, DisplayPathReplacesInvalidBytes) {
    EXPECT_EQ(display_path("/a/b\xff\xfe.mp4"), "/a/b\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
    EXPECT_EQ(display_path("/a/ñ"), "/a/ñ");
}

// Extensions match regardless of case. The recording list also holds containers that do not count
// as video uploads (mkv, flv, ts, m4v). Only the last extension counts. A name that is only
// ".mp4", a name with no dot, a trailing dot and a trailing invalid byte all match neither list.
TEST(ClipName, SavedReplaysTakeEveryRecordedContainerAndManualUploadsTheirOwnList) {
    struct Case {
        std::string path;
        bool recording;
        bool video;
    };
    const Case cases[] = {
        {"/c/a.mkv", true, false},
        {"/c/a.flv", true, false},
        {"/c/a.ts", true, false},
        {"/c/a.m4v", true, false},
        {"/c/a.MP4", true, true},
        {"/c/a.Mov", true, true},
        {"/c/a.avi", true, true},
        {"/c/a.WEBM", true, true},
        {"/c/replay.2024.mkv", true, false},
        {"/c/a.txt", false, false},
        {"/c/.mp4", false, false},
        {"/c/mkv", false, false},
        {"/c/a.", false, false},
        {"/c/a.mkv.txt", false, false},
        {"/c/a.tS\xff", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_recording_extension(c.path), c.recording) << c.path;
        EXPECT_EQ(has_video_extension(c.path), c.video) << c.path;
    }
}

// A Saved clip opens only when it is a regular file with a recording extension and the name itself
// is not a symlink. A Chosen clip opens whatever the path reaches. Every Saved refusal must carry
// exactly the text from invalid_saved_clip_text for that path.
TEST(ClipBody, ASavedReplayIsOpenedOnlyAsTheRegularRecordingItNames) {
    test::TempDir dir;
    for (const char* name : {"ok.mkv", "ok.ts", "notes.txt"}) {
        test::write_file(dir.path() / name, "bytes");
    }
    // The link points at a valid recording, so the Saved refusal can only come from the name being
    // a symlink.
    std::filesystem::create_symlink(dir.path() / "ok.mkv", dir.path() / "link.mkv");
    // Its text ends in ".mp4", but the kernel would open notes.txt.
    const std::string nul_name("notes.txt\0.mp4", 14);
    struct Case {
        std::string name;
        bool saved_opens;
        bool chosen_opens;
    };
    const Case cases[] = {{"ok.mkv", true, true},
                          {"ok.ts", true, true},
                          {"link.mkv", false, true},
                          {"notes.txt", false, true},
                          {nul_name, false, false}};
    for (const auto& c : cases) {
        const std::filesystem::path path = dir.path() / c.name;
        auto saved = open_clip_body(path, "", "", ClipOrigin::Saved);
        EXPECT_EQ(saved.has_value(), c.saved_opens) << c.name;
        if (!saved) {
            EXPECT_EQ(saved.error(), invalid_saved_clip_text(path));
        }
        auto chosen = open_clip_body(path, "", "", ClipOrigin::Chosen);
        EXPECT_EQ(chosen.has_value(), c.chosen_opens) << c.name;
    }
    // Even a Chosen clip fails at open when its path holds a NUL. The error is a read error that
    // carries the OS text for error 22.
    auto nul = open_clip_body(dir.path() / nul_name, "", "", ClipOrigin::Chosen);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(),
              clip_read_error(dir.path() / nul_name, "Invalid argument (os error 22)"));
}

// The prefix opens the boundary and holds the video part's headers, and the file bytes go between
// prefix and suffix. The suffix closes the video part, adds a session_id part only when a session
// is given, and ends with the closing boundary. Without a session the suffix is only the
// terminator.
TEST(MultipartForm, WritesBothPartsExactly) {
    auto f = clip_form("BOUND", "a.mp4", std::string("sess-1"));
    EXPECT_EQ(f.content_type(), "multipart/form-data; boundary=BOUND");
    EXPECT_EQ(f.prefix,
              "--BOUND\r\nContent-Disposition: form-data; name=\"video\"; "
              "filename=\"a.mp4\"\r\nContent-Type: video/mp4\r\n\r\n");
    EXPECT_EQ(f.suffix,
              "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n"
              "sess-1\r\n--BOUND--\r\n");
    auto g = clip_form("B", "x", std::nullopt);
    EXPECT_EQ(g.suffix, "\r\n--B--\r\n");
}

TEST(MultipartForm, FileNameNeverSplitsThePartHeader) {
    // Quote and backslash get a backslash in front, and CR and LF are percent-encoded. No filename
    // can then close the quoted value or end the header line.
    EXPECT_EQ(escape_form_filename("a\"b\\c\rd\ne"), "a\\\"b\\\\c%0Dd%0Ae");
    // Randomness is checked only this far: two draws differ and each is at least 32 characters
    // long.
    auto a = random_form_boundary();
    auto b = random_form_boundary();
    EXPECT_NE(a, b);
    EXPECT_GE(a.size(), 32u);
}

// Reads in chunks of at most `chunk` and never asks past the declared size. It stops early on an
// error or a zero-byte read, so a short source shows up as a mismatched string instead of a hang.
std::string drain(http::BodySource& src, std::size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    while (out.size() < src.size) {
        auto n = src.read(buf.data(), std::min<std::size_t>(chunk, src.size - out.size()));
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) {
            break;
        }
        out.append(buf.data(), *n);
    }
    return out;
}

// The 100000 file bytes follow a repeating pattern that includes NULs. Each chunk size splits the
// prefix, the file and the suffix at different places. The declared size must be the file length
// plus the 3 + 3 bytes of PRE and SUF.
TEST(ClipBody, StreamsPrefixFileAndSuffix) {
    test::TempDir dir;
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    test::write_file(dir.path() / "c.mp4", content);
    test::write_file(dir.path() / "empty.mp4", "");
    for (std::size_t chunk : {1u, 3u, 4096u, 65536u}) {
        auto src = open_clip_body(dir.path() / "c.mp4", "PRE", "SUF");
        ASSERT_TRUE(src.has_value());
        EXPECT_EQ(src->size, content.size() + 6);
        EXPECT_EQ(drain(*src, chunk), "PRE" + content + "SUF") << chunk;
    }
    // An empty clip still yields both wrapper parts, back to back.
    auto empty = open_clip_body(dir.path() / "empty.mp4", "P", "S");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(drain(*empty, 10), "PS");
}

// Open errors name the path and the OS text with its number. A directory is refused at open with
// error 21, not on a later read.
TEST(ClipBody, ReadErrorsNameThePath) {
    test::TempDir dir;
    auto missing = open_clip_body(dir.path() / "gone.mp4", "", "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "no se pudo leer el clip " + (dir.path() / "gone.mp4").string() +
                                   ": No such file or directory (os error 2)");
    auto folder = open_clip_body(dir.path(), "", "");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(),
              "no se pudo leer el clip " + dir.path().string() + ": Is a directory (os error 21)");

    // A clip that shrinks while it is sent ends the body with the same kind of text.
    test::write_file(dir.path() / "s.mp4", std::string(1000, 'x'));
    auto src = open_clip_body(dir.path() / "s.mp4", "", "");
    ASSERT_TRUE(src.has_value());
    // After the file shrinks, the declared size stays at 1000. The first read returns the 10 bytes
    // left, and the next read fails instead of returning zero, which would otherwise end the body
    // short.
    std::filesystem::resize_file(dir.path() / "s.mp4", 10);
    std::string buf(4096, '\0');
    auto first = src->read(buf.data(), buf.size());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 10u);
    auto second = src->read(buf.data(), buf.size());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "no se pudo leer el clip " + (dir.path() / "s.mp4").string() +
                                  ": failed to fill whole buffer");
}

}  // namespace
}  // namespace cq
