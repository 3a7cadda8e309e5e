#include "backend/clip_body.hpp"
#include "backend/clip_name.hpp"
#include "backend/multipart_form.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cq {
namespace {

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

TEST(ClipName, DisplayPathReplacesInvalidBytes) {
    EXPECT_EQ(display_path("/a/b\xff\xfe.mp4"), "/a/b\xEF\xBF\xBD\xEF\xBF\xBD.mp4");
    EXPECT_EQ(display_path("/a/ñ"), "/a/ñ");
}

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
    EXPECT_EQ(escape_form_filename("a\"b\\c\rd\ne"), "a\\\"b\\\\c%0Dd%0Ae");
    auto a = random_form_boundary();
    auto b = random_form_boundary();
    EXPECT_NE(a, b);
    EXPECT_GE(a.size(), 32u);
}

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
    auto empty = open_clip_body(dir.path() / "empty.mp4", "P", "S");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(drain(*empty, 10), "PS");
}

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
