/*
 * Tests how load_session and save_session read and write the session file under the directory
 * named by CORVANTIQUELL_DATA_DIR. The fixture points that variable at a fresh temporary directory
 * before each test and restores or unsets it afterwards, so every test starts from an empty base
 * with the file at base/Corvantiquell/session.json. The tests cover which texts load as a session,
 * that odd files read as signed out and are replaced on save, the modes of the file and folder,
 * and the error texts a failed save returns.
 */
#include "backend/session_file.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace cq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class SessionFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The earlier value is kept so TearDown can put it back; a variable that was unset is
        // recorded as nullopt and unset again, not set to an empty string.
        const char* old = std::getenv("CORVANTIQUELL_DATA_DIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("CORVANTIQUELL_DATA_DIR", base().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("CORVANTIQUELL_DATA_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("CORVANTIQUELL_DATA_DIR");
        }
    }
    fs::path base() const { return tmp_.path() / "base"; }
    fs::path folder() const { return base() / "Corvantiquell"; }
    fs::path file() const { return folder() / "session.json"; }

    // lstat makes a symlink report its own mode rather than its target's, and masking with 07777
    // drops the file type bits, so a private regular file gives exactly 0600.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

  private:
    TempDir tmp_;
    std::optional<std::string> saved_;
};

// Only a single JSON object whose access_token and refresh_token are both strings loads, in either
// order, with surrounding whitespace and unknown members allowed. Trailing text, a second value, a
// byte-order mark, an array, a missing, null or non-string token, a duplicate key, invalid UTF-8,
// empty text and null all give nullopt.
TEST_F(SessionFileTest, LoadAcceptsOnlyOneSessionObject) {
    EXPECT_EQ(load_session(), std::nullopt);  // no file yet
    const Session s{"tok", "ref"};
    const std::pair<std::string, std::optional<Session>> cases[] = {
        {R"({"access_token":"tok","refresh_token":"ref"})", s},
        {R"({"refresh_token":"ref","access_token":"tok"})", s},
        {" \t\r\n{\"access_token\":\"tok\",\"extra\":[1,{}],\"refresh_token\":\"ref\"}\n ", s},
        {R"({"access_token":"tok","refresh_token":"ref"}x)", std::nullopt},
        {R"({"access_token":"tok","refresh_token":"ref"}{})", std::nullopt},
        {"\xEF\xBB\xBF{\"access_token\":\"tok\",\"refresh_token\":\"ref\"}", std::nullopt},
        {R"(["tok","ref"])", std::nullopt},
        {R"({"access_token":"tok"})", std::nullopt},
        {R"({"access_token":"tok","refresh_token":null})", std::nullopt},
        {R"({"access_token":1,"refresh_token":"ref"})", std::nullopt},
        {R"({"access_token":"tok","access_token":"t2","refresh_token":"ref"})", std::nullopt},
        {"{\"access_token\":\"t\xff\",\"refresh_token\":\"ref\"}", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    fs::create_directories(folder());
    for (const auto& [text, expected] : cases) {
        write_file(file(), text);
        EXPECT_EQ(load_session(), expected) << text;
        // This is checked for the good cases too, so a load never rewrites the file it reads.
        EXPECT_EQ(read_file(file()), text);  // a bad file is left in place
    }
    fs::remove(file());
    // A directory where the file should be must also read as signed out.
    fs::create_directory(file());
    EXPECT_EQ(load_session(), std::nullopt);
}

TEST_F(SessionFileTest, AFileThatIsNotASmallRegularOneMeansSignedOutAndIsReplacedOnSave) {
    fs::create_directories(folder());
    for (test::OddFile kind : test::kOddFiles) {
        SCOPED_TRACE(test::odd_file_name(kind));
        test::make_odd_file(file(), kind);
        // Seeded with a session so the check below fails unless load_session really returned
        // nullopt.
        std::optional<Session> loaded = Session{"stale", "stale"};
        ASSERT_TRUE(test::ends_without_waiting([&] { loaded = load_session(); }, file()));
        EXPECT_EQ(loaded, std::nullopt);
        ASSERT_TRUE(test::ends_without_waiting(
            [&] {
                ASSERT_TRUE(save_session(Session{"x", "y"}));
            },
            file()));
        EXPECT_EQ(load_session(), (Session{"x", "y"}));
    }
}

TEST_F(SessionFileTest, SaveWritesCompactPrivateFileAtomically) {
    // The tokens hold a quote, a backslash, a newline and non-ASCII letters; the saved text
    // escapes only the first three, keeps the UTF-8 bytes and the slash as they are, and puts no
    // whitespace between members.
    ASSERT_TRUE(save_session(Session{"a\"b\\c\n", "señal/ü"}));
    EXPECT_EQ(read_file(file()),
              "{\"access_token\":\"a\\\"b\\\\c\\n\",\"refresh_token\":\"señal/ü\"}");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(load_session(), (Session{"a\"b\\c\n", "señal/ü"}));

    // Replacing an existing, looser file gives a private one; no temporary is left behind.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    ASSERT_TRUE(save_session(Session{"x", "y"}));
    EXPECT_EQ(read_file(file()), R"({"access_token":"x","refresh_token":"y"})");
    EXPECT_EQ(mode_of(file()), 0600u);
    // Only session.json may remain in the folder, which shows no temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(SessionFileTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_directories(folder());
    fs::path victim = base() / "victim";
    write_file(victim, "keep");
    // session.json is a symlink to a file outside the folder; the save must put a regular file in
    // its place and leave the target's contents untouched.
    fs::create_symlink(victim, file());
    ASSERT_TRUE(save_session(Session{"x", "y"}));
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(load_session(), (Session{"x", "y"}));
}

TEST_F(SessionFileTest, FailuresAreReportedAndLeaveNothingBehind) {
    // A non-empty directory at the file's path makes the save fail; the error is a fixed prefix
    // with the path and ends with a parenthesised detail.
    fs::create_directories(file() / "inside");
    auto r = save_session(Session{"x", "y"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("no se pudo escribir " + file().string() + ": "))
        << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
    // The single entry is the blocking directory itself, so the failed save left no temporary
    // file.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    ::unsetenv("CORVANTIQUELL_DATA_DIR");
    // With CORVANTIQUELL_DATA_DIR, HOME and XDG_DATA_HOME all unset, no data directory can be
    // found. HOME and XDG_DATA_HOME are restored by hand because TearDown restores only
    // CORVANTIQUELL_DATA_DIR.
    const char* home = std::getenv("HOME");
    std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(save_session(Session{"x", "y"}).error(),
              "no se encontró el directorio de datos del usuario");
    EXPECT_EQ(load_session(), std::nullopt);
    if (saved_home) {
        ::setenv("HOME", saved_home->c_str(), 1);
    }
    if (saved_xdg) {
        ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    }
}

}  // namespace
}  // namespace cq
