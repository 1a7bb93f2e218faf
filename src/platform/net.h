#ifndef QEL_PLATFORM_NET_H_
#define QEL_PLATFORM_NET_H_

// TCP client sockets. net_posix.cpp and net_win.cpp hold the two halves.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "qel/socket_address.h"

namespace qel {

struct TcpSocket;  // the platform's socket, closed by TcpCloser
struct TcpCloser {
  void operator()(TcpSocket* socket) const;
};
using TcpStream = std::unique_ptr<TcpSocket, TcpCloser>;

// Connects to `address`, giving up after `timeout`. The socket is
// close-on-exec and blocking once connected. On success returns the stream;
// on failure the error (std::errc::timed_out when the time ran out).
[[nodiscard]] std::expected<TcpStream, std::error_code> tcp_connect(
    const SocketAddress& address, std::chrono::milliseconds timeout);

// One blocking send of up to `size` bytes, which never raises SIGPIPE: a
// peer that has gone away gives an error instead. On success returns the
// number of bytes accepted (possibly fewer than `size`); on failure the
// error (std::errc::interrupted when a signal cut it short).
[[nodiscard]] std::expected<std::size_t, std::error_code> tcp_send(TcpSocket& socket,
                                                                   const char* data,
                                                                   std::size_t size);

}  // namespace qel

#endif  // QEL_PLATFORM_NET_H_
