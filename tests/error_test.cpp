/*
 * Checks the text describe_error makes of a std::error_code: one test pins the whole string for a
 * single code, the other only the kind at its end, over a table of portable conditions and one
 * code from another category.
 */
#include "qel/error.h"

#include <future>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel {
namespace {
using ::testing::EndsWith;

TEST(DescribeError, CodeKindAndSystemMessage) {
  std::error_code ec = std::make_error_code(std::errc::not_a_directory);
  // Message and number are taken from the code itself, since both vary by platform; only the
  // layout and the kind are fixed here.
  EXPECT_EQ(describe_error(ec),
            ec.message() + " (os error " + std::to_string(ec.value()) + ", kind NotADirectory)");
}

TEST(DescribeError, KindsOfPortableConditions) {
  // Two conditions share PermissionDenied, and bad_file_descriptor shows that a portable condition
  // may still end as Other.
  const std::pair<std::errc, const char*> cases[] = {
      {std::errc::no_such_file_or_directory, "NotFound"},
      {std::errc::permission_denied, "PermissionDenied"},
      {std::errc::operation_not_permitted, "PermissionDenied"},
      {std::errc::file_exists, "AlreadyExists"},
      {std::errc::not_a_directory, "NotADirectory"},
      {std::errc::is_a_directory, "IsADirectory"},
      {std::errc::read_only_file_system, "ReadOnlyFilesystem"},
      {std::errc::no_space_on_device, "StorageFull"},
      {std::errc::too_many_symbolic_link_levels, "FilesystemLoop"},
      {std::errc::filename_too_long, "InvalidFilename"},
      {std::errc::invalid_argument, "InvalidInput"},
      {std::errc::illegal_byte_sequence, "InvalidData"},
      {std::errc::timed_out, "TimedOut"},
      {std::errc::connection_refused, "ConnectionRefused"},
      {std::errc::broken_pipe, "BrokenPipe"},
      {std::errc::bad_file_descriptor, "Other"},
  };
  for (const auto& [errc, kind] : cases) {
    // Matching from the comma to the closing parenthesis compares the kind whole, so a longer name
    // ending in the same letters fails.
    EXPECT_THAT(describe_error(std::make_error_code(errc)),
                EndsWith(std::string(", kind ") + kind + ")"))
        << kind;
  }
  // A code of no portable condition.
  EXPECT_THAT(describe_error(std::make_error_code(std::future_errc::no_state)),
              EndsWith(", kind Other)"));
}

}  // namespace
}  // namespace qel
