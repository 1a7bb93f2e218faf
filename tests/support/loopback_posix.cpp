#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "loopback.h"

namespace qel::test {

void Socket::reset(std::intptr_t handle) {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

std::optional<Endpoint> loopback(Family family, std::optional<int> backlog, int rcvbuf) {
  const int af = family == Family::V6 ? AF_INET6 : AF_INET;
  Socket s(::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::nullopt;
  const int fd = static_cast<int>(s.get());
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == Family::V6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (backlog && ::listen(fd, *backlog) != 0) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::string address =
      family == Family::V6
          ? "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port))
          : "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return Endpoint{std::move(s), address};
}

Socket accept_connection(const Endpoint& listening) {
  Socket conn(::accept4(static_cast<int>(listening.socket.get()), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) throw std::runtime_error("accept failed");
  return conn;
}

std::string accept_and_read_all(const Endpoint& listening) {
  Socket conn = accept_connection(listening);
  std::string got;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(static_cast<int>(conn.get()), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool has_pending_connection(const Endpoint& listening) {
  pollfd p{static_cast<int>(listening.socket.get()), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void reset_connection(Socket connection) {
  linger hard{1, 0};
  ::setsockopt(static_cast<int>(connection.get()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool sigpipe_at_default() { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; }

}  // namespace qel::test
