#ifndef QEL_TESTS_TEST_SUPPORT_H_
#define QEL_TESTS_TEST_SUPPORT_H_

// Helpers for tests that work on real files, real databases and real child
// processes. Each test case runs as its own process, so setting QEL_HOME or
// PATH here touches no other test.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// setenv / unsetenv that fail the test on error.
void set_env_var(const std::string& name, const std::string& value);
void unset_env_var(const std::string& name);

// Writes an executable "gh" shell script with `body` (lines after the
// #!/bin/sh line) into `dir`, and returns its path.
std::filesystem::path write_gh_stub(const std::filesystem::path& dir, const std::string& body);

// Puts `dir` alone on PATH for this process (the stubs use only /bin/sh
// builtins and absolute paths).
void use_path_only(const std::filesystem::path& dir);

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

// Runs a SQL statement on a database file with plain SQLite calls; fails
// the test on error.
void exec_sql(const std::filesystem::path& db, const std::string& sql);
// Rows of a query as text columns (NULL reads as "<null>").
std::vector<std::vector<std::string>> query_sql(const std::filesystem::path& db,
                                                const std::string& sql);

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

// Number of descriptors this process has open (from /proc/self/fd).
int open_fd_count();

// Process ids of the living children of this process.
std::vector<int> child_pids();

}  // namespace qel::test

#endif  // QEL_TESTS_TEST_SUPPORT_H_
