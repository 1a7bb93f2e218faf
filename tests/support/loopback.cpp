/*
 * Makes the loopback TCP sockets that tests connect to and plays the receiving side of a
 * connection. One function binds the socket and reports failure as nullopt, which its two IPv4
 * wrappers turn into an exception. The returned Endpoint owns the socket, so its port stays taken
 * only while the Endpoint lives.
 */
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "loopback.h"
#include "loopback_native.h"

namespace qel::test {

std::optional<Endpoint> loopback(Family family, std::optional<int> backlog, int rcvbuf) {
  const int af = family == Family::V6 ? AF_INET6 : AF_INET;
  Socket s = open_socket(af);
  if (!s.valid()) return std::nullopt;
  // Set before listen, because accepted connections take their buffer size from the listening
  // socket.
  if (rcvbuf > 0)
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf),
                 sizeof rcvbuf);
  // Zeroed, so the port stays 0 and bind picks a free one.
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
  if (::bind(native(s), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  // Tests presence, not value: a backlog of 0 still listens.
  if (backlog && ::listen(native(s), *backlog) != 0) return std::nullopt;
  // Overwrites ss with the bound address, the only source of the chosen port.
  if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::string address =
      family == Family::V6
          ? "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port))
          : "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return Endpoint{std::move(s), address};
}

Endpoint listener(int backlog, int rcvbuf) {
  std::optional<Endpoint> e = loopback(Family::V4, backlog, rcvbuf);
  if (!e) throw std::runtime_error("no IPv4 loopback listener");
  return std::move(*e);
}

Endpoint refusing_port() {
  std::optional<Endpoint> e = loopback(Family::V4, std::nullopt);
  if (!e) throw std::runtime_error("no IPv4 loopback port");
  return std::move(*e);
}

std::string accept_and_read_all(const Endpoint& listening, std::chrono::milliseconds pause) {
  Socket conn = accept_connection(listening);
  std::string got;
  char buf[65536];
  while (true) {
    auto n = ::recv(native(conn), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop like an orderly close, so a reset connection yields the bytes read so
    // far.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

void reset_connection(Socket connection) {
  // Linger on with zero seconds makes close send RST; that close happens when the by-value
  // parameter is destroyed.
  linger hard{1, 0};
  ::setsockopt(native(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

}  // namespace qel::test
