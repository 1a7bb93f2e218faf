#ifndef QEL_PLATFORM_NET_H_
#define QEL_PLATFORM_NET_H_

// TCP client sockets. net_posix.cpp and net_win.cpp hold the two halves.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "qel/socket_address.h"

namespace qel {

struct TcpSocket;  // the platform's socket, closed by TcpCloser
struct TcpCloser {
  void operator()(TcpSocket* socket) const;
};
using TcpStream = std::unique_ptr<TcpSocket, TcpCloser>;

// Connects to `address`, giving up after `timeout`. The socket is
// close-on-exec, and no later call on it waits without a bound. On success
// returns the stream; on failure the error (std::errc::timed_out when the
// time ran out).
[[nodiscard]] std::expected<TcpStream, std::error_code> tcp_connect(
    const SocketAddress& address, std::chrono::milliseconds timeout);

// Bytes for one gather write.
struct SendBuffer {
  const char* data;
  std::size_t size;
};

// One gather write of `buffers` in order (a single system call, so bytes
// that fit leave in one segment), waiting at most `idle_timeout` for the
// socket to take any byte; a signal does not extend the wait. Never raises
// SIGPIPE: a peer that has gone away gives an error instead.
// On success returns the number of bytes taken: at least one, possibly
// fewer than all. On failure returns the error, std::errc::timed_out when
// not a byte could go out within `idle_timeout`.
[[nodiscard]] std::expected<std::size_t, std::error_code> tcp_send(
    TcpSocket& socket, std::span<const SendBuffer> buffers, std::chrono::milliseconds idle_timeout);

}  // namespace qel

#endif  // QEL_PLATFORM_NET_H_
