#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/sockaddr_posix.h"

namespace qel {

struct TcpSocket {
  int fd;
};

void TcpCloser::operator()(TcpSocket* socket) const {
  ::close(socket->fd);
  delete socket;
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<std::error_code> failure() { return std::unexpected(last_error()); }

// Waits for a non-blocking connect to finish. A signal does not extend the
// wait: the remaining time is recomputed from the deadline.
std::expected<void, std::error_code> await_connect(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (errno != EINTR) return failure();
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return failure();
  if (so_error != 0) return std::unexpected(std::error_code(so_error, std::system_category()));
  return {};
}

}  // namespace

std::expected<TcpStream, std::error_code> tcp_connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  socklen_t len = fill_sockaddr(address, &storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure();
  TcpStream stream(new TcpSocket{fd});
  // An interrupted non-blocking connect goes on in the background, just
  // like one in progress.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failure();
    if (auto connected = await_connect(fd, timeout); !connected)
      return std::unexpected(connected.error());
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure();
  return stream;
}

std::expected<std::size_t, std::error_code> tcp_send(TcpSocket& socket, const char* data,
                                                     std::size_t size) {
  ssize_t sent = ::send(socket.fd, data, size, MSG_NOSIGNAL);
  if (sent < 0) return failure();
  return static_cast<std::size_t>(sent);
}

}  // namespace qel
