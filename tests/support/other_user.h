#ifndef QEL_TESTS_SUPPORT_OTHER_USER_H_
#define QEL_TESTS_SUPPORT_OTHER_USER_H_

// A second local account for the tests of what qel refuses to share: a
// child forked from the test program that switches to OTHER_UID (setresgid,
// then setresuid) before it acts. Only root can switch, so without root the
// tests skip and say why. POSIX only.

#include <chrono>
#include <functional>
#include <string>

namespace qel::test {

// nobody, on Debian.
constexpr unsigned OTHER_UID = 65534;
constexpr unsigned OTHER_GID = 65534;

// Empty when this process can become OTHER_UID, else the reason to skip.
std::string other_user_unavailable();

#define QEL_SKIP_WITHOUT_OTHER_USER()                                          \
  do {                                                                         \
    if (std::string why = ::qel::test::other_user_unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                                     \
  } while (0)

// A one-way line from a child to its parent.
class ChildPipe {
 public:
  ChildPipe();
  ~ChildPipe();
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;
  // In the child: sends `line` (no line feed in it).
  void send(const std::string& line);
  // In the parent: the next line, waiting at most `limit`; "" when none came.
  std::string receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int read_ = -1, write_ = -1;
  std::string buffered_;
};

// Forks a child that becomes OTHER_UID and OTHER_GID and ends with what
// `act` returns (an exception ends it with 99, a failed switch with 98).
// Returns its pid.
int fork_as_other_user(const std::function<int()>& act);

// The child's exit code, waiting at most `limit`; a child still running
// then is killed, and -1 returned (also for death by a signal).
int wait_child(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_OTHER_USER_H_
