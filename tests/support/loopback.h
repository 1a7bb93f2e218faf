#ifndef QEL_TESTS_SUPPORT_LOOPBACK_H_
#define QEL_TESTS_SUPPORT_LOOPBACK_H_

// Loopback TCP sockets of the test's own, standing in for the agents that
// listen at registered addresses. loopback_posix.cpp and loopback_win.cpp
// hold the two halves; no platform header leaks out of them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qel::test {

// A socket, closed when released. The value is the platform's descriptor
// or SOCKET, -1 for none.
class Socket {
 public:
  explicit Socket(std::intptr_t handle = -1) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset(std::exchange(other.handle_, -1));
    return *this;
  }
  ~Socket() { reset(); }
  std::intptr_t get() const { return handle_; }
  bool valid() const { return handle_ != -1; }
  void reset(std::intptr_t handle = -1);

 private:
  std::intptr_t handle_;
};

enum class Family { V4, V6 };

struct Endpoint {
  Socket socket;
  std::string address;  // as the registry would hold it, "127.0.0.1:port" or "[::1]:port"
};

// A socket bound to an ephemeral loopback port, listening when `backlog` is
// set, with a receive buffer of `rcvbuf` bytes when that is not 0. nullopt
// when the host lacks that loopback (IPv6 may be absent).
std::optional<Endpoint> loopback(Family family, std::optional<int> backlog, int rcvbuf = 0);

// An IPv4 listener; throws when none can be made.
Endpoint listener(int backlog = 16, int rcvbuf = 0);

// Bound but not listening: a connection to it is refused, and the port
// stays taken so that nothing else starts listening there meanwhile.
Endpoint refusing_port();

// The next connection waiting on `listening` (blocks until one comes).
Socket accept_connection(const Endpoint& listening);

// Accepts one connection and reads until the peer closes it, pausing
// `pause` after every read.
std::string accept_and_read_all(const Endpoint& listening,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// True when a connection waits to be accepted, without waiting for one.
bool has_pending_connection(const Endpoint& listening);

// Closes the connection with a reset (RST) instead of an orderly end.
void reset_connection(Socket connection);

// Puts SIGPIPE at its default action, so that a send raising it ends the
// test; true on success. Windows has no SIGPIPE: always true there.
bool sigpipe_at_default();

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_LOOPBACK_H_
