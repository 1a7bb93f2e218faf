#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "loopback.h"

namespace qel::test {

namespace {

SOCKET raw(const Socket& s) { return static_cast<SOCKET>(s.get()); }
std::intptr_t handle(SOCKET s) { return static_cast<std::intptr_t>(s); }

bool winsock_up() {
  static const bool up = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return up;
}

}  // namespace

void Socket::reset(std::intptr_t h) {
  if (handle_ != -1) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = h;
}

std::optional<Endpoint> loopback(Family family, std::optional<int> backlog, int rcvbuf) {
  if (!winsock_up()) return std::nullopt;
  const int af = family == Family::V6 ? AF_INET6 : AF_INET;
  // Not inheritable: no child process of the test gets a copy.
  Socket s(handle(::WSASocketW(af, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!s.valid()) return std::nullopt;
  if (rcvbuf > 0)
    ::setsockopt(raw(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf),
                 sizeof rcvbuf);
  sockaddr_storage ss{};
  int len;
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
  if (::bind(raw(s), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (backlog && ::listen(raw(s), *backlog) != 0) return std::nullopt;
  if (::getsockname(raw(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::string address =
      family == Family::V6
          ? "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port))
          : "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return Endpoint{std::move(s), address};
}

Socket accept_connection(const Endpoint& listening) {
  Socket conn(handle(::accept(raw(listening.socket), nullptr, nullptr)));
  if (!conn.valid()) throw std::runtime_error("accept failed");
  return conn;
}

std::string accept_and_read_all(const Endpoint& listening) {
  Socket conn = accept_connection(listening);
  std::string got;
  char buf[65536];
  while (true) {
    int n = ::recv(raw(conn), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool has_pending_connection(const Endpoint& listening) {
  WSAPOLLFD p{raw(listening.socket), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) > 0;
}

void reset_connection(Socket connection) {
  linger hard{1, 0};
  ::setsockopt(raw(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

bool sigpipe_at_default() { return true; }

}  // namespace qel::test
