/*
 * Tests of the state helpers for folders and files: where the data, clips, session and video
 * folders come from (program variables, then desktop settings), deleting plain files from a
 * folder, copying a clip under the first free numbered name, keeping the OBS recording folder in a
 * small text file, and UTF-8 checks. Each test works in temporary folders and sets the environment
 * through ScopedEnv, which puts every variable back when it leaves scope. Error texts are compared
 * word for word, so changing a message in the code under test means changing it here as well.
 */
#include "state/folders.hpp"
#include "platform/known_folders.hpp"
#include "state/record_dir_file.hpp"
#include "state/utf8_text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace cq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sets (or unsets, with nullopt) environment variables for one test and restores them after.
class ScopedEnv {
  public:
    // Keeps each variable's value from before the change, or nullopt when it was unset, so the
    // destructor can restore unset as unset.
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    // Restores every saved name; nullopt unsets it again.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            set(name.c_str(), value);
        }
    }

  private:
    // setenv with overwrite 1 replaces a value already there.
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name, v->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// lstat does not follow links, and the 07777 mask drops the file type bits; a failed lstat records
// a failure and yields 0 from the zeroed stat.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Folders, DataFolderAndClipsAreCreatedWithParentsUnderTheVariable) {
    TempDir tmp;
    fs::path base = tmp.path() / "not" / "yet";
    ScopedEnv env{{"CORVANTIQUELL_DATA_DIR", base.string()}};
    ASSERT_EQ(data_base_dir(), base);
    EXPECT_FALSE(fs::exists(base));  // asking for the base creates nothing

    auto clips = clips_dir();
    ASSERT_TRUE(clips) << clips.error();
    EXPECT_EQ(*clips, base / "Corvantiquell" / "clips");
    EXPECT_TRUE(fs::is_directory(*clips));
    // The data folder is created owner-only (0700).
    EXPECT_EQ(mode_of(base / "Corvantiquell"), 0700u);

    auto session = session_file_path();
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(*session, base / "Corvantiquell" / "session.json");
}

// With every variable that could point at a folder unset, the three data lookups share one error
// text and the video lookup has its own.
TEST(Folders, NoVariableAndNoKnownFolderIsReported) {
    ScopedEnv env{{"CORVANTIQUELL_DATA_DIR", std::nullopt},
                  {"CORVANTIQUELL_VIDEO_DIR", std::nullopt},
                  {"XDG_DATA_HOME", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt},
                  {"HOME", std::nullopt}};
    const std::string no_data = "no se encontró el directorio de datos del usuario";
    EXPECT_EQ(data_base_dir().error(), no_data);
    EXPECT_EQ(clips_dir().error(), no_data);
    EXPECT_EQ(session_file_path().error(), no_data);
    EXPECT_EQ(video_dir().error(), "no se encontró el directorio de vídeos del usuario");
}

// A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share; videos default to
// HOME/Videos until user-dirs.dirs names them, with $HOME expanded or as an absolute path.
TEST(Folders, KnownFoldersFollowTheDesktopSettings) {
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path config = tmp.path() / "config";
    fs::create_directories(config);
    {
        ScopedEnv env{{"HOME", home.string()},
                      {"XDG_DATA_HOME", "relative/ignored"},
                      {"XDG_CONFIG_HOME", config.string()}};
        EXPECT_EQ(roaming_data_folder(), home / ".local" / "share");
        EXPECT_EQ(videos_folder(), home / "Videos");
        write_file(config / "user-dirs.dirs",
                   "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n");
        EXPECT_EQ(videos_folder(), home / "Vídeos");
        write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/films\"\n");
        EXPECT_EQ(videos_folder(), fs::path("/srv/films"));
        // Whatever odd file stands in for user-dirs.dirs, the lookup must end without blocking and
        // fall back to HOME/Videos.
        for (test::OddFile kind : test::kOddFiles) {
            SCOPED_TRACE(test::odd_file_name(kind));
            test::make_odd_file(config / "user-dirs.dirs", kind);
            std::optional<fs::path> found;
            ASSERT_TRUE(test::ends_without_waiting([&] { found = videos_folder(); },
                                                   config / "user-dirs.dirs"));
            EXPECT_EQ(found, home / "Videos");
        }
    }
    // Made after the inner scope restored the variables, so an absolute XDG_DATA_HOME is then
    // taken as is.
    ScopedEnv env{{"HOME", home.string()}, {"XDG_DATA_HOME", (tmp.path() / "d").string()}};
    EXPECT_EQ(roaming_data_folder(), tmp.path() / "d");
}

// A variable that is set but empty is taken as an empty path, not treated as unset.
TEST(Folders, EmptyVariableIsUsedAsAnEmptyPath) {
    ScopedEnv env{{"CORVANTIQUELL_DATA_DIR", ""}};
    EXPECT_EQ(data_base_dir(), fs::path(""));
}

// video_dir adds Corvantiquell under the variable and creates it.
TEST(Folders, VideoFolderIsCreatedAndUncreatableFoldersAreReported) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    {
        ScopedEnv env{{"CORVANTIQUELL_VIDEO_DIR", (tmp.path() / "v").string()}};
        auto v = video_dir();
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(*v, tmp.path() / "v" / "Corvantiquell");
        EXPECT_TRUE(fs::is_directory(*v));
    }
    // With both variables naming a regular file every creation fails with ENOTDIR; clips_dir names
    // the clips path in its error, session_file_path the data folder.
    ScopedEnv env{{"CORVANTIQUELL_VIDEO_DIR", (tmp.path() / "file").string()},
                  {"CORVANTIQUELL_DATA_DIR", (tmp.path() / "file").string()}};
    fs::path v = tmp.path() / "file" / "Corvantiquell";
    EXPECT_EQ(video_dir().error(),
              "no se pudo crear " + v.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(clips_dir().error(),
              "no se pudo crear " + (v / "clips").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(session_file_path().error(),
              "no se pudo crear " + v.string() + ": Not a directory (os error 20)");
}

// Only regular files directly inside are deleted and counted: the subfolder, its content and the
// link to a folder stay. A second pass, a missing path or a file path all give 0 rather than an
// error.
TEST(EmptyDirFiles, DeletesOnlyPlainFiles) {
    TempDir tmp;
    write_file(tmp.path() / "a.mp4", "a");
    write_file(tmp.path() / "b.mp4", "b");
    fs::create_directory(tmp.path() / "sub");
    write_file(tmp.path() / "sub" / "inner.mp4", "c");
    fs::create_symlink(tmp.path() / "sub", tmp.path() / "link-to-dir");
    EXPECT_EQ(empty_dir_files(tmp.path()), 2u);
    EXPECT_FALSE(fs::exists(tmp.path() / "a.mp4"));
    EXPECT_TRUE(fs::exists(tmp.path() / "sub" / "inner.mp4"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link-to-dir"));
    EXPECT_EQ(empty_dir_files(tmp.path()), 0u);
    EXPECT_EQ(empty_dir_files(tmp.path() / "missing"), 0u);
    EXPECT_EQ(empty_dir_files(tmp.path() / "sub" / "inner.mp4"), 0u);
}

TEST(EmptyDirFiles, UndeletableFilesAreSkippedAndNotCounted) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root deletes regardless of folder permissions";
    }
    TempDir tmp;
    fs::create_directory(tmp.path() / "locked");
    write_file(tmp.path() / "locked" / "a.mp4", "a");
    // Without write permission on the folder the unlink fails; such files are left and not
    // counted.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(empty_dir_files(tmp.path() / "locked"), 0u);
    EXPECT_TRUE(fs::exists(tmp.path() / "locked" / "a.mp4"));
}

// " (n)" goes before the last extension, counting from 2 and taking the first free number. A
// leading dot starts no extension, a trailing dot keeps its place, and with 1 and 3 taken the gap
// 2 is used. The source and every taken file stay untouched.
TEST(CopyClip, PicksTheFirstFreeName) {
    struct Case {
        std::string clip;
        std::vector<std::string> taken;
        std::string expected;
    };
    const Case cases[] = {
        {"clip.mp4", {}, "clip.mp4"},
        {"clip.mp4", {"clip.mp4", "clip (2).mp4"}, "clip (3).mp4"},
        {"replay.2024.mkv", {"replay.2024.mkv"}, "replay.2024 (2).mkv"},
        {"clip", {"clip"}, "clip (2)"},
        {".clip", {".clip"}, ".clip (2)"},
        {"clip.", {"clip."}, "clip (2)."},
        {"clip.mp4", {"clip.mp4", "clip (3).mp4"}, "clip (2).mp4"},
    };
    for (const auto& c : cases) {
        TempDir src, dst;
        write_file(src.path() / c.clip, "clip bytes");
        for (const auto& t : c.taken) {
            write_file(dst.path() / t, "other");
        }
        auto got = copy_clip_into_folder(src.path() / c.clip, dst.path());
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, dst.path() / c.expected) << c.clip;
        EXPECT_EQ(read_file(*got), "clip bytes");
        EXPECT_TRUE(fs::exists(src.path() / c.clip));
        for (const auto& t : c.taken) {
            EXPECT_EQ(read_file(dst.path() / t), "other");
        }
    }
}

// The byte that is not UTF-8 becomes the replacement character in the numbered name.
TEST(CopyClip, NonUtf8PartsOfTheNameAreReplacedInNumberedNames) {
    TempDir src, dst;
    std::string name = "clip\xff.mp4";
    write_file(src.path() / name, "x");
    write_file(dst.path() / name, "taken");
    auto got = copy_clip_into_folder(src.path() / name, dst.path());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->filename().string(), "clip\xEF\xBF\xBD (2).mp4");
}

// Links in the destination count as taken names, a dangling one too, and nothing is written
// through them: the target keeps its text and the dangling target is not created.
TEST(CopyClip, LinksInTheDestinationAreNeverFollowed) {
    TempDir src, dst, elsewhere;
    write_file(src.path() / "clip.mp4", "new");
    write_file(elsewhere.path() / "victim", "keep");
    fs::create_symlink(elsewhere.path() / "victim", dst.path() / "clip.mp4");
    fs::create_symlink(elsewhere.path() / "nowhere", dst.path() / "clip (2).mp4");
    auto got = copy_clip_into_folder(src.path() / "clip.mp4", dst.path());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, dst.path() / "clip (3).mp4");
    EXPECT_EQ(read_file(elsewhere.path() / "victim"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "nowhere"));
    EXPECT_EQ(read_file(*got), "new");
}

// Eight threads copy the same 64 KiB clip at once; each must end with a name of its own and the
// whole content.
TEST(CopyClip, ConcurrentSavesNeverShareATarget) {
    TempDir src, dst;
    write_file(src.path() / "clip.mp4", std::string(1 << 16, 'z'));
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes only its own slot.
    std::vector<std::expected<fs::path, std::string>> results(kThreads);
    {
        // The jthreads join when this scope closes, before the results are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                results[i] = copy_clip_into_folder(src.path() / "clip.mp4", dst.path());
            });
        }
    }
    std::set<fs::path> targets;
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
        targets.insert(*r);
        EXPECT_EQ(fs::file_size(*r), 1u << 16);
    }
    EXPECT_EQ(targets.size(), static_cast<size_t>(kThreads));
}

// A missing clip, or a folder given as the clip, gets the not-on-disk error and leaves the
// destination empty.
TEST(CopyClip, Errors) {
    TempDir src, dst;
    fs::path gone = src.path() / "gone.mp4";
    EXPECT_EQ(copy_clip_into_folder(gone, dst.path()).error(),
              "el clip ya no está en disco: " + gone.string());
    EXPECT_EQ(copy_clip_into_folder(src.path(), dst.path()).error(),
              "el clip ya no está en disco: " + src.path().string());
    EXPECT_TRUE(fs::is_empty(dst.path()));

    write_file(src.path() / "clip.mp4", "x");
    // A missing destination folder reports the full target path with ENOENT.
    fs::path missing = dst.path() / "missing";
    EXPECT_EQ(copy_clip_into_folder(src.path() / "clip.mp4", missing).error(),
              "no se pudo copiar el clip a " + (missing / "clip.mp4").string() +
                  ": No such file or directory (os error 2)");

    // A NUL would cut the path short at the kernel ("clip.mp4" exists before it).
    std::string with_nul = (src.path() / "clip.mp4").string() + std::string(1, '\0') + "x";
    auto r = copy_clip_into_folder(fs::path(with_nul), dst.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "el clip ya no está en disco: " + with_nul);
    EXPECT_TRUE(fs::is_empty(dst.path()));
}

TEST(CopyClip, AFailedCopyLeavesNoFileBehind) {
    TempDir dst;
    // A regular file by its metadata whose first read fails (EIO), for root as for anyone.
    fs::path unreadable = "/proc/self/mem";
    auto r = copy_clip_into_folder(unreadable, dst.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no se pudo copiar el clip a " + (dst.path() / "mem").string() +
                             ": Input/output error (os error 5)");
    // No partly written target remains after the failed read.
    EXPECT_TRUE(fs::is_empty(dst.path()));
}

// Leading and trailing whitespace, the multi-byte spaces of the second case included, is trimmed;
// blank, empty and invalid UTF-8 content count as no saved folder.
TEST(RecordDirFile, ReadsTrimmedTextAndTreatsBlankOrBadFilesAsAbsent) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "Corvantiquell");
    fs::path file = tmp.path() / "Corvantiquell" / "obs-record-dir.txt";
    // Before the file exists the result is nullopt as well.
    EXPECT_EQ(load_original_record_dir(tmp.path()), std::nullopt);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  /home/u/Vídeos/OBS \t\r\n", "/home/u/Vídeos/OBS"},
        {"\xC2\xA0/x\xE3\x80\x80", "/x"},
        {" \n\t ", std::nullopt},
        {"", std::nullopt},
        {"/bad\xff", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        write_file(file, content);
        EXPECT_EQ(load_original_record_dir(tmp.path()), expected) << content;
    }
}

TEST(RecordDirFile, AFileThatIsNotASmallRegularOneIsAbsentAndIsReplacedOnSave) {
    TempDir tmp;
    fs::path data = tmp.path() / "Corvantiquell";
    fs::create_directories(data / "clips");
    fs::path file = data / "obs-record-dir.txt";
    for (test::OddFile kind : test::kOddFiles) {
        SCOPED_TRACE(test::odd_file_name(kind));
        test::make_odd_file(file, kind);
        // Starts as "stale" so the check proves the load ran and gave nullopt.
        std::optional<std::string> loaded = "stale";
        ASSERT_TRUE(test::ends_without_waiting(
            [&] { loaded = load_original_record_dir(tmp.path()); }, file));
        EXPECT_EQ(loaded, std::nullopt);
        // Saving replaces the odd file without blocking, after which the saved text loads back.
        ASSERT_TRUE(test::ends_without_waiting(
            [&] { ASSERT_TRUE(save_original_record_dir(tmp.path(), data / "clips", "/v")); },
            file));
        EXPECT_EQ(load_original_record_dir(tmp.path()), "/v");
    }
}

// A FIFO and a link to /dev/zero are no regular files: reading either could block or never end, so
// the copy must refuse them at once.
TEST(CopyClip, AClipThatIsNoRegularFileIsNotWaitedOn) {
    TempDir src, dst;
    test::make_odd_file(src.path() / "fifo.mp4", test::OddFile::Fifo);
    test::make_odd_file(src.path() / "zero.mp4", test::OddFile::DevZeroLink);
    for (const char* name : {"fifo.mp4", "zero.mp4"}) {
        const fs::path clip = src.path() / name;
        std::expected<fs::path, std::string> r;
        ASSERT_TRUE(test::ends_without_waiting([&] { r = copy_clip_into_folder(clip, dst.path()); },
                                               src.path() / "fifo.mp4"));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "el clip ya no está en disco: " + clip.string());
    }
    EXPECT_TRUE(fs::is_empty(dst.path()));
}

TEST(RecordDirFile, SaveWritesBareTextAndRefusesTheClipsFolder) {
    TempDir tmp;
    fs::path data = tmp.path() / "Corvantiquell";
    fs::create_directories(data / "clips");
    fs::path file = data / "obs-record-dir.txt";
    ASSERT_TRUE(save_original_record_dir(tmp.path(), data / "clips", "/home/u/Videos"));
    // The file holds the bare text, with no trailing newline.
    EXPECT_EQ(read_file(file), "/home/u/Videos");

    const std::string refusal =
        "OBS ya apunta a la carpeta de clips; no se pisa el original guardado";
    // The clips path with a trailing slash, as is, or with a doubled slash and "." all name the
    // clips folder, so each save is refused and the stored original stays.
    for (const std::string& reported : {(data / "clips").string() + "/", (data / "clips").string(),
                                        tmp.path().string() + "//Corvantiquell/./clips"}) {
        auto r = save_original_record_dir(tmp.path(), data / "clips", reported);
        ASSERT_FALSE(r) << reported;
        EXPECT_EQ(r.error(), refusal);
        EXPECT_EQ(read_file(file), "/home/u/Videos");
    }
    // A clips folder given with a trailing separator still matches a report without it.
    auto with_sep = save_original_record_dir(tmp.path(), (data / "clips").string() + "/",
                                             (data / "clips").string());
    EXPECT_EQ(with_sep.error(), refusal);

    forget_original_record_dir(tmp.path());
    EXPECT_FALSE(fs::exists(file));
    forget_original_record_dir(tmp.path());  // already gone: ignored

    // Saving creates no folders: a missing data folder gives ENOENT with the full file path.
    fs::path nowhere = tmp.path() / "nowhere";
    auto r = save_original_record_dir(nowhere, data / "clips", "/x");
    EXPECT_EQ(r.error(), "no se pudo escribir " +
                             (nowhere / "Corvantiquell" / "obs-record-dir.txt").string() +
                             ": No such file or directory (os error 2)");
}

// The lossy conversion turns a cut-short sequence into one replacement character and each lone
// invalid byte into one of its own.
TEST(Utf8Text, ValidityAndLossyConversion) {
    EXPECT_TRUE(is_valid_utf8("análisis – ok"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cq
