#include "qel/version.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qel {
namespace {

// "N.N.N": three runs of digits joined by dots.
bool three_numbers(std::string_view text) {
  int dots = 0;
  bool digit_before = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      ++dots;
      digit_before = false;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

TEST(Version, IsTheProjectsThreeNumbers) {
  EXPECT_TRUE(three_numbers(version())) << version();
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.x", "v1.2.3"})
    EXPECT_FALSE(three_numbers(bad)) << bad;
}

// Built here from a git checkout, the commit is there; from a tarball it is
// empty, and nothing else.
TEST(Version, BuildCommitIsAnAbbreviatedHashOrEmpty) {
  std::string_view commit = build_commit();
  if (commit.ends_with("-dirty")) commit.remove_suffix(6);
  EXPECT_TRUE(commit.empty() ||
              (commit.size() == 12 && commit.find_first_not_of("0123456789abcdef") == commit.npos))
      << build_commit();
}

TEST(Version, SqliteVersionIsTheLinkedLibrarys) {
  EXPECT_TRUE(sqlite_version().starts_with("3.") && three_numbers(sqlite_version()))
      << sqlite_version();
}

}  // namespace
}  // namespace qel
