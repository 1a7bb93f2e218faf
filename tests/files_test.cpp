/*
 * Exercises the file helpers against real entries in a Sandbox, a new one for each test. Results
 * are checked through the test namespace's own readers and directory listings where possible, so a
 * helper is not judged by its counterpart. The listings also show what a call left behind, such as
 * a temporary file after a replacement that succeeded or failed.
 */
#include "platform/files.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using test::entries;
using test::read_all;
using test::write_all;

TEST(PathExists, AnyEntryCountsAndAnyFailureIsMissing) {
  Sandbox tmp;
  write_all(tmp.path() / "file", "");
  fs::create_directory(tmp.path() / "dir");
  EXPECT_TRUE(path_exists(tmp.path() / "file"));
  EXPECT_TRUE(path_exists(tmp.path() / "dir"));
  EXPECT_FALSE(path_exists(tmp.path() / "missing"));
  // Looking below a regular file fails with "not a directory" and not with "not found"; both have
  // to read as missing.
  EXPECT_FALSE(path_exists(tmp.path() / "file" / "below"));
}

TEST(CreateDirAll, MakesEveryParentAndAcceptsAnExistingDirectory) {
  Sandbox tmp;
  const fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(test::ok(create_dir_all(deep)));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(test::ok(create_dir_all(deep)));
}

TEST(CreateDirAll, FileInTheWayIsAnError) {
  Sandbox tmp;
  write_all(tmp.path() / "file", "kept");
  // The first path is the file itself, and the second needs the file as a parent.
  for (const fs::path& path : {tmp.path() / "file", tmp.path() / "file" / "below"}) {
    SCOPED_TRACE(path.string());
    auto made = create_dir_all(path);
    ASSERT_FALSE(made);
    // The error must hold a nonzero code, since a failure carrying a zero code would read as
    // success to a caller that tests it.
    EXPECT_TRUE(made.error());
  }
  EXPECT_EQ(read_all(tmp.path() / "file"), "kept");
}

TEST(ReadFile, ReturnsEveryByte) {
  Sandbox tmp;
  // The s suffix keeps the NUL from ending the literal. The carriage return and 0xFF would expose
  // text translation or decoding, and the long tail makes 100006 bytes in all, more than a small
  // buffer takes in one read.
  const std::string bytes = "a\0b\r\n\xFF"s + std::string(100000, 'x');
  write_all(tmp.path() / "f", bytes);
  auto read = read_file(tmp.path() / "f");
  ASSERT_TRUE(test::ok(read));
  EXPECT_TRUE(*read == bytes);

  write_all(tmp.path() / "empty", "");
  EXPECT_EQ(read_file(tmp.path() / "empty"), std::string());
}

TEST(ReadFile, MissingFileOrDirectoryIsAnError) {
  Sandbox tmp;
  auto missing = read_file(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // POSIX systems let a directory be opened for reading, so the failure may show up only at the
  // read and must be reported from there as well.
  EXPECT_FALSE(read_file(tmp.path()));
}

TEST(WriteFile, CreatesOrTruncates) {
  Sandbox tmp;
  const fs::path file = tmp.path() / "f";
  ASSERT_TRUE(test::ok(write_file(file, "a longer first content")));
  EXPECT_EQ(read_all(file), "a longer first content");
  // The second content is shorter on purpose: without truncation the file would read "shortger
  // first content".
  ASSERT_TRUE(test::ok(write_file(file, "short")));
  EXPECT_EQ(read_all(file), "short");
  ASSERT_TRUE(test::ok(write_file(file, "")));
  EXPECT_EQ(read_all(file), "");
  // The missing parent is not created, which the listing below confirms.
  EXPECT_FALSE(write_file(tmp.path() / "missing" / "f", "x"));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"f"});
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNothingBeside) {
  Sandbox tmp;
  const fs::path file = tmp.path() / "settings.json";
  ASSERT_TRUE(test::ok(replace_file(file, "first")));
  EXPECT_EQ(read_all(file), "first");
  ASSERT_TRUE(test::ok(replace_file(file, "second, and longer")));
  EXPECT_EQ(read_all(file), "second, and longer");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFile, FailureLeavesTheOldContentAndNoTemporaryFile) {
  Sandbox tmp;
  fs::create_directory(tmp.path() / "dir");
  // A file cannot be renamed over a directory, so this can fail as late as the final step, when a
  // temporary file may already exist. The listing at the end checks that it is gone.
  auto into_directory = replace_file(tmp.path() / "dir", "x");
  EXPECT_FALSE(into_directory);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "dir"));
  EXPECT_FALSE(replace_file(tmp.path() / "missing" / "f", "x"));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"dir"});
}

TEST(ReplaceFile, KeepsPermissionBits) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "Windows files have no permission bits";
  Sandbox tmp;
  const fs::path file = tmp.path() / "f";
  write_all(file, "old");
  // These bits are 0640, so neither a private 0600 nor a common 0644 default would pass for them.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(test::ok(replace_file(file, "new")));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ReplacementTarget, IsThePathOrWhatItsLinkPointsTo) {
  Sandbox tmp;
  const fs::path plain = tmp.path() / "plain";
  EXPECT_EQ(replacement_target(plain), plain) << "a missing path is its own target";
  write_all(plain, "");
  EXPECT_EQ(replacement_target(plain), plain);

  fs::create_directory(tmp.path() / "real");
  const fs::path link = tmp.path() / "link";
  std::error_code ec;
  // The relative target is resolved against the directory of the link, not the working directory.
  // Where links need a privilege the process lacks, the error code leads to a skip after the plain
  // paths have been checked.
  fs::create_symlink(fs::path("real") / "target", link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // Only the parent goes through canonical, which fails on a path that does not exist, and the
  // target is not there yet.
  const fs::path target = fs::canonical(tmp.path() / "real") / "target";
  EXPECT_EQ(replacement_target(link), target) << "a link to nothing yet";

  // Renaming onto the link's own name would turn the link into a plain file, so the link and the
  // content behind it are both checked.
  ASSERT_TRUE(test::ok(replace_file(link, "through the link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_all(target), "through the link");
  EXPECT_EQ(replacement_target(link), target);

  // A chain of links is followed to its end; a loop is an error.
  const fs::path outer = tmp.path() / "outer";
  // Two hops: outer leads to link, which leads to real/target.
  fs::create_symlink("link", outer);
  EXPECT_EQ(replacement_target(outer), target);
  fs::create_symlink("loop-b", tmp.path() / "loop-a");
  fs::create_symlink("loop-a", tmp.path() / "loop-b");
  auto looped = replacement_target(tmp.path() / "loop-a");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace qel
