/*
 * Checks empty_saved_clips, which deletes from the clips folder only the files listed as saved and
 * reports how many it deleted and how many files remain directly in the folder. Listed paths
 * outside the folder, and listed files already gone, are neither touched nor counted. A same-named
 * file in a subfolder survives. A folder that does not exist reports zero for both counts.
 */
#include "state/clips_cleanup.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace cq {
namespace {

namespace fs = std::filesystem;

TEST(ClipsCleanup, WithTheUsersObsOnlyClipsThisRunSavedAreDeleted) {
    test::TempDir dir;
    const fs::path clips = dir.path() / "clips";
    fs::create_directory(clips);
    test::write_file(clips / "Replay 1.mkv", "saved");
    test::write_file(clips / "Replay 2.mkv", "saved");
    test::write_file(clips / "my recording.mkv", "the user's own");
    fs::create_directory(clips / "sub");
    test::write_file(clips / "sub" / "Replay 1.mkv", "elsewhere");
    const std::vector<fs::path> saved = {clips / "Replay 1.mkv", clips / "Replay 2.mkv",
                                         clips / "gone.mkv", dir.path() / "my recording.mkv"};

    // The listed "my recording.mkv" lies outside the folder, so the file with that name inside the
    // folder stays and counts as left.
    auto result = empty_saved_clips(clips, saved);

    EXPECT_EQ(result.deleted, 2u);
    EXPECT_EQ(result.left, 1u);
    EXPECT_TRUE(fs::exists(clips / "my recording.mkv"));
    EXPECT_FALSE(fs::exists(clips / "Replay 1.mkv"));
    EXPECT_FALSE(fs::exists(clips / "Replay 2.mkv"));
    EXPECT_TRUE(fs::exists(clips / "sub" / "Replay 1.mkv"));
}

TEST(ClipsCleanup, NothingSavedDeletesNothingAndAMissingFolderIsEmpty) {
    test::TempDir dir;
    test::write_file(dir.path() / "a.mp4", "x");
    auto result = empty_saved_clips(dir.path(), {});
    EXPECT_EQ(result.deleted, 0u);
    EXPECT_EQ(result.left, 1u);
    EXPECT_TRUE(fs::exists(dir.path() / "a.mp4"));

    auto missing = empty_saved_clips(dir.path() / "none", {dir.path() / "none" / "a.mp4"});
    EXPECT_EQ(missing.deleted, 0u);
    EXPECT_EQ(missing.left, 0u);
}

}  // namespace
}  // namespace cq
