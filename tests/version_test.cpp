#include "qel/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qel {
namespace {

TEST(Version, IsTheProjectsThreeNumbers) {
  EXPECT_TRUE(std::regex_match(std::string(version()), std::regex(R"(\d+\.\d+\.\d+)")))
      << version();
}

// Built here from a git checkout, the commit is there; from a tarball it is
// empty, and nothing else.
TEST(Version, BuildCommitIsAnAbbreviatedHashOrEmpty) {
  EXPECT_TRUE(
      std::regex_match(std::string(build_commit()), std::regex(R"((|[0-9a-f]{12}(-dirty)?))")))
      << build_commit();
}

TEST(Version, SqliteVersionIsTheLinkedLibrarys) {
  EXPECT_TRUE(std::regex_match(std::string(sqlite_version()), std::regex(R"(3\.\d+\.\d+)")))
      << sqlite_version();
}

}  // namespace
}  // namespace qel
