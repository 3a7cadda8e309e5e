/*
 * Checks the committed template PNG files at the chunk level, confirms that the build embeds
 * exactly these bytes, and confirms that the template-generator program reproduces them. A small
 * walker splits each PNG into chunk types and payloads. The header fields and colour chunks are
 * asserted against fixed values. The generator check runs the built binary into a temporary
 * directory and compares decoded pixels and every non-IDAT chunk rather than raw file bytes.
 */
#include "detector/detector_templates.hpp"
#include "detector/png_decode.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace cq {
namespace {

const std::filesystem::path kTemplateDir =
    std::filesystem::path(CQ_SOURCE_DIR) / "assets/templates";

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    const std::string s = test::read_file(p);
    return {s.begin(), s.end()};
}

// PNG stores chunk lengths and header sizes as big-endian 32-bit values.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Chunk type -> data, in file order of first appearance (and the order list).
struct Chunks {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::uint8_t>> data;
};

// Skips the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
// CRC, hence 12 + n per step, and the walk stops once fewer than 12 bytes remain. CRCs are not
// checked. A repeated type such as several IDAT chunks appears each time in order, but data keeps
// only its last payload.
Chunks chunks_of(const std::vector<std::uint8_t>& png) {
    Chunks c;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t n = be32(&png[at]);
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        c.order.push_back(type);
        c.data[type].assign(png.begin() + at + 8, png.begin() + at + 8 + n);
        at += 12 + n;
    }
    return c;
}

TEST(TemplateFiles, AreTaggedEightBitRgbWithoutInterlace) {
    const std::vector<std::uint8_t> chrm = {0, 0, 0x7a, 0x26, 0, 0, 0x80, 0x84,   // white
                                            0, 0, 0xfa, 0x00, 0, 0, 0x80, 0xe8,   // red
                                            0, 0, 0x75, 0x30, 0, 0, 0xea, 0x60,   // green
                                            0, 0, 0x3a, 0x98, 0, 0, 0x17, 0x70};  // blue
    const std::vector<std::uint8_t> gama = {0, 0, 0xb1, 0x8f};                    // 45455
    const std::vector<std::uint8_t> cicp = {1, 1, 0, 1};
    // These sizes are the crops of kRegionA and kRegionB at 960x540, the same sizes asserted for
    // the loaded templates.
    const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> files[] = {
        {"template_a.png", {140, 16}}, {"template_b.png", {90, 11}}};
    for (const auto& [name, size] : files) {
        const auto png = file_bytes(kTemplateDir / name);
        const Chunks c = chunks_of(png);
        ASSERT_EQ(c.order.front(), "IHDR") << name;
        ASSERT_EQ(c.order.back(), "IEND") << name;
        const auto& ihdr = c.data.at("IHDR");
        EXPECT_EQ(be32(&ihdr[0]), size.first) << name;
        EXPECT_EQ(be32(&ihdr[4]), size.second) << name;
        EXPECT_EQ(ihdr[8], 8) << name;   // bit depth
        EXPECT_EQ(ihdr[9], 2) << name;   // RGB
        EXPECT_EQ(ihdr[12], 0) << name;  // not interlaced
        EXPECT_EQ(c.data.at("cHRM"), chrm) << name;
        EXPECT_EQ(c.data.at("gAMA"), gama) << name;
        EXPECT_EQ(c.data.at("cICP"), cicp) << name;
        // Colour tags come before the image data.
        const auto first_idat = std::find(c.order.begin(), c.order.end(), "IDAT");
        // Comparing iterators in the order list checks each colour chunk's first appearance
        // against the first IDAT.
        for (const char* tag : {"cHRM", "gAMA", "cICP"}) {
            EXPECT_LT(std::find(c.order.begin(), c.order.end(), tag), first_idat) << tag;
        }
    }
}

TEST(TemplateFiles, AreWhatTheBuildEmbeds) {
    const auto a = embedded_template_a_png();
    const auto b = embedded_template_b_png();
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()),
              file_bytes(kTemplateDir / "template_a.png"));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()),
              file_bytes(kTemplateDir / "template_b.png"));
}

TEST(TemplateFiles, AreReproducedByTheGenerator) {
    test::TempDir out;
    const std::string program = std::string(CQ_BIN_DIR) + "/template-generator";
    const std::string dir = out.path().string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    // The generator inherits this process's environment and receives the output directory as its
    // only argument. It must exit normally with status 0.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const char* name : {"template_a.png", "template_b.png"}) {
        const auto committed = file_bytes(kTemplateDir / name);
        const auto generated = file_bytes(out.path() / name);
        // Same pixels and chunks; the compressed stream could differ with another zlib.
        EXPECT_EQ(decode_png_grey(generated), decode_png_grey(committed)) << name;
        Chunks g = chunks_of(generated);
        Chunks c = chunks_of(committed);
        EXPECT_EQ(g.order, c.order) << name;
        // IDAT payloads are dropped from both maps, so only the other chunks are compared byte for
        // byte. The order lists, compared above, still include IDAT.
        g.data.erase("IDAT");
        c.data.erase("IDAT");
        EXPECT_EQ(g.data, c.data) << name;
    }
}

}  // namespace
}  // namespace cq
