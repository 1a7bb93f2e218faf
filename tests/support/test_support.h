#ifndef QEL_TESTS_TEST_SUPPORT_H_
#define QEL_TESTS_TEST_SUPPORT_H_

// Helpers for tests that work on real files, real databases and real child
// processes. Each test case runs as its own process, so setting QEL_HOME or
// PATH here touches no other test.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"  // Sandbox, the one temporary directory of the tests and the scenarios
#include "qel/error.h"

namespace qel::test {

// Success of a result; a failure shows its error in the test's report.
template <typename T, typename E>
testing::AssertionResult ok(const std::expected<T, E>& result) {
  if (result) return testing::AssertionSuccess();
  if constexpr (std::is_same_v<E, std::error_code>) {
    return testing::AssertionFailure() << describe_error(result.error());
  } else {
    return testing::AssertionFailure() << to_string(result.error());
  }
}

#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

// Sets or removes a variable of this process's environment; fails the test
// on error. On Windows `value` is UTF-8 that may also hold encoded lone
// surrogates (as NOT_UNICODE does).
void set_env_var(const std::string& name, const std::string& value);
void unset_env_var(const std::string& name);
// The variable's value as set_env_var takes it, or nullopt when unset.
std::optional<std::string> get_env_var(const std::string& name);

// A value that set_env_var stores as text that is not valid Unicode on
// this platform: bytes that are not UTF-8 on POSIX, a lone surrogate
// (U+D800) on Windows.
extern const std::string NOT_UNICODE;

// prefix, one unit that has no UTF-8 form on this platform (the byte 0xFF
// on POSIX, a lone surrogate on Windows), then suffix.
std::filesystem::path name_without_utf8(const std::string& prefix, const std::string& suffix);

// Points the platform's rule for a home without QEL_HOME at `base`, and
// returns the home it then gives: on POSIX (XDG_DATA_HOME removed, HOME
// set) base/.local/share/qel, on Windows (LOCALAPPDATA set) base/qel.
std::filesystem::path point_default_home_at(const std::filesystem::path& base);
// Removes every variable that rule reads, and returns the fatal message it
// then gives.
std::string unset_default_home_vars();

std::uint32_t own_pid();

// The pid of a process that has ended and been reaped.
std::uint32_t ended_process_pid();

// A zero-filled read-only region of more than 4 GiB that costs no memory
// while untouched: enough to hand the code a text too long for a 32-bit
// length. data() is null when the address space cannot be had.
class HugeRegion {
 public:
  static constexpr std::size_t SIZE = (std::size_t{1} << 32) + 4096;
  HugeRegion();
  ~HugeRegion();
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
};

// Installs a gh stand-in that runs `body` into `dir` and returns its path.
// On POSIX: an executable shell script "gh", `body` being the lines after
// the #!/bin/sh line. On Windows: the stand-in program, built without a
// console, as "gh.exe", with `body` as its script (tests/gh_stub/gh_stub.cpp
// lists the commands, which include the plain exit, echo and sleep lines of
// a shell script).
std::filesystem::path write_gh_stub(const std::filesystem::path& dir, const std::string& body);
// The file name write_gh_stub gives the stand-in: "gh", or "gh.exe".
extern const char* const GH_FILE;

// Puts `dir` alone on PATH for this process (the POSIX stubs use only
// /bin/sh builtins and absolute paths; the Windows one needs nothing else).
void use_path_only(const std::filesystem::path& dir);

// A test whose PATH holds only its own directory bin_, where it puts gh
// stand-ins with write_gh_stub.
class GhStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { use_path_only(bin_.path()); }
  Sandbox bin_;
};

std::string read_all(const std::filesystem::path& path);
// The names of the entries of `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
void write_all(const std::filesystem::path& path, const std::string& bytes);

// Runs a SQL statement on a database file with plain SQLite calls; fails
// the test on error.
void exec_sql(const std::filesystem::path& db, const std::string& sql);
// Rows of a query as text columns (NULL reads as "<null>").
std::vector<std::vector<std::string>> query_sql(const std::filesystem::path& db,
                                                const std::string& sql);
// query_sql on a database opened read-only as immutable: SQLite reads the
// file alone, and no -wal or -shm beside it.
std::vector<std::vector<std::string>> query_sql_immutable(const std::filesystem::path& db,
                                                          const std::string& sql);

// What `call` raised as a FatalError, or "<no fatal error>".
std::string fatal_message(const std::function<void()>& call);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` to completion with the environment of this process changed by
// `env` (a value of nullopt removes the variable) and returns what it
// printed.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {});

// Number of descriptors this process has open (from /proc/self/fd; on
// Windows the process's handle count).
int open_fd_count();

// The path of the running test executable.
std::filesystem::path self_exe();

// Process ids of the living children of this process.
std::vector<int> child_pids();
// The pid of the one child this process has; fails the test otherwise.
int only_child();

// True once `pid` has ended, waiting at most `limit`. An orphan that has
// ended may stay a zombie until its new parent reaps it; that counts.
bool ends_within(int pid, std::chrono::milliseconds limit);
// Ends process `pid` at once; failures are ignored.
void end_process(int pid);

}  // namespace qel::test

#endif  // QEL_TESTS_TEST_SUPPORT_H_
