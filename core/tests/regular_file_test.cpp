/*
 * Tests read_small_file and replace_file against the kinds of path a directory can hold: regular
 * files, symlinks, a fifo, a link to /dev/zero, a folder, a missing name and a name with an
 * embedded NUL. Each test builds its fixtures in a TempDir and runs a table of cases, checking
 * either the exact text returned or the errno held in the std::expected error. Each call that
 * meets the fifo runs inside test::ends_without_waiting, which is given that fifo's path, and the
 * test asserts it returned true.
 */
#include "platform/regular_file.hpp"
#include "platform/file_replace.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <variant>

namespace cq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(ReadSmallFile, ReadsOnlyABoundedRegularFileAndNeverWaits) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    write_file(dir / "text", "abc");
    write_file(dir / "empty", "");
    // "full" holds exactly 16 bytes, the bound passed below, and is read; "over" holds 17, one
    // past it, and must fail with EFBIG.
    write_file(dir / "full", std::string(16, 'f'));
    write_file(dir / "over", std::string(17, 'o'));
    fs::create_symlink(dir / "text", dir / "link");
    fs::create_directory(dir / "folder");
    test::make_odd_file(dir / "fifo", test::OddFile::Fifo);
    test::make_odd_file(dir / "zero", test::OddFile::DevZeroLink);
    const std::string nul("text\0.mp4", 9);  // the kernel would read "text"
    struct Case {
        fs::path path;
        FinalLink link;
        // A string result means the call must succeed with exactly that text; an int result is the
        // errno the call must fail with.
        std::variant<std::string, int> result;
    };
    // A final symlink is read only with FinalLink::Follow; with Refuse it gives ELOOP even when it
    // leads to a readable file. Following the /dev/zero link or opening the fifo gives EINVAL,
    // because neither is a regular file.
    const Case cases[] = {
        {dir / "text", FinalLink::Refuse, "abc"},
        {dir / "empty", FinalLink::Refuse, ""},
        {dir / "full", FinalLink::Refuse, std::string(16, 'f')},
        {dir / "over", FinalLink::Refuse, EFBIG},
        {dir / "link", FinalLink::Follow, "abc"},
        {dir / "link", FinalLink::Refuse, ELOOP},
        {dir / "zero", FinalLink::Follow, EINVAL},
        {dir / "zero", FinalLink::Refuse, ELOOP},
        {dir / "fifo", FinalLink::Follow, EINVAL},
        {dir / "folder", FinalLink::Follow, EISDIR},
        {dir / "missing", FinalLink::Follow, ENOENT},
        {dir / nul, FinalLink::Follow, EINVAL},
        // Sized 0 by its metadata, yet longer: the size is only a hint.
        {"/proc/self/status", FinalLink::Follow, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::expected<std::string, int> got;
        ASSERT_TRUE(test::ends_without_waiting([&] { got = read_small_file(c.path, 16, c.link); },
                                               dir / "fifo"));
        // The streamed got.error() is evaluated only when the assertion fails, so error() is never
        // read from an expected that holds a value.
        if (const auto* text = std::get_if<std::string>(&c.result)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<int>(c.result));
        }
    }
    // The same /proc file that overflowed the 16-byte bound is read whole under kSmallFileLimit,
    // so its EFBIG above came from the bound and not from the file's kind.
    auto status = read_small_file("/proc/self/status", kSmallFileLimit, FinalLink::Follow);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

TEST(ReadSmallFile, TheDataFileBoundTakesOneMebibyte) {
    TempDir tmp;
    write_file(tmp.path() / "mib", std::string(kSmallFileLimit, 'm'));
    auto whole = read_small_file(tmp.path() / "mib", kSmallFileLimit, FinalLink::Refuse);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->size(), kSmallFileLimit);
    test::make_odd_file(tmp.path() / "big", test::OddFile::TwoMiB);
    EXPECT_EQ(read_small_file(tmp.path() / "big", kSmallFileLimit, FinalLink::Refuse).error(),
              EFBIG);
}

// "victim" is what the link case points at; finding it still reads "keep" after every case shows
// the replacement never wrote through the link.
TEST(ReplaceFile, ReplacesWhateverIsThereWithAPrivateRegularFile) {
    TempDir tmp;
    const fs::path target = tmp.path() / "data.txt";
    write_file(tmp.path() / "victim", "keep");
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"old file", [&] { write_file(target, "old, longer content"); }},
        {"link", [&] { fs::create_symlink(tmp.path() / "victim", target); }},
        {"fifo", [&] { test::make_odd_file(target, test::OddFile::Fifo); }},
        {"/dev/zero link", [&] { test::make_odd_file(target, test::OddFile::DevZeroLink); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a directory holding only "victim"; fs::remove returns false
        // without throwing when the target is absent.
        fs::remove(target);
        c.make();
        std::expected<void, int> written;
        ASSERT_TRUE(test::ends_without_waiting([&] { written = replace_file(target, "new", 0640); },
                                               target));
        ASSERT_TRUE(written.has_value()) << written.error();
        // symlink_status keeps a link left in place from passing as the regular file it points to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(read_file(target), "new");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the mode
        // must be exactly 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
        // Two entries, "victim" and the target, mean no temporary file from the replacement was
        // left beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
    }
}

TEST(ReplaceFile, FailuresLeaveNothingBehind) {
    TempDir tmp;
    // A missing parent gives ENOENT, a non-empty folder as target gives EISDIR, and a name with a
    // NUL gives EINVAL.
    EXPECT_EQ(replace_file(tmp.path() / "missing" / "f", "x", 0600).error(), ENOENT);
    fs::create_directories(tmp.path() / "folder" / "inside");
    EXPECT_EQ(replace_file(tmp.path() / "folder", "x", 0600).error(), EISDIR);
    EXPECT_EQ(replace_file(tmp.path() / std::string("f\0x", 3), "x", 0600).error(), EINVAL);
    // Only "folder" remains, so none of the failed calls left a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace cq
