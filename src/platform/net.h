#ifndef QEL_PLATFORM_NET_H_
#define QEL_PLATFORM_NET_H_

// TCP sockets: the client of delivery and the non-blocking server of a
// receiving agent, and who owns the other end of a connection.
// net_posix.cpp (Linux) and net_win.cpp hold the two halves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

struct TcpServerSocket;  // a listening socket, closed by TcpServerCloser
struct TcpServerCloser {
  void operator()(TcpServerSocket* socket) const;
};
using TcpServer = std::unique_ptr<TcpServerSocket, TcpServerCloser>;

// Binds a non-blocking, close-on-exec socket to `address` (port 0 picks a
// free one) and listens, with at most `backlog` connections waiting to be
// taken. On success returns it; on failure the error.
[[nodiscard]] std::expected<TcpServer, std::error_code> tcp_listen(const SocketAddress& address,
                                                                   int backlog);

// The address the server is bound to, as parse_socket_address reads it:
// "127.0.0.1:41234" or "[::1]:41234". On failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> tcp_server_address(
    const TcpServerSocket& server);

// Takes one waiting connection without blocking; the stream is non-blocking
// and close-on-exec. On success returns it, or a null stream when none is
// waiting (also when it was withdrawn before it was taken). On failure the
// error, which only a broken listening socket gives.
[[nodiscard]] std::expected<TcpStream, std::error_code> tcp_accept(TcpServerSocket& server);

// One receive that does not block. On success returns the count read, 0 at
// the end of the stream, or nullopt when nothing is waiting. On failure
// the error (a reset connection, for one).
[[nodiscard]] std::expected<std::optional<std::size_t>, std::error_code> tcp_receive(
    TcpSocket& socket, char* data, std::size_t size);

// Waits at most `timeout` until the server (when not null) has a connection
// waiting or one of `streams` has bytes or has ended (ready[i], for
// streams[i]; `ready` is as long as `streams`). A signal ends the wait
// early. On success returns whether the server is ready. On failure the
// error.
[[nodiscard]] std::expected<bool, std::error_code> tcp_wait_readable(
    TcpServerSocket* server, std::span<TcpSocket* const> streams, std::span<bool> ready,
    std::chrono::milliseconds timeout);

// The local account that owns a socket.
struct SocketOwner {
  bool ours = false;    // the effective user of this process (Windows: its token's user SID)
  std::string account;  // for a notice: "uid 65534" on Linux, the SID or "pid 1234" on Windows
};

// Who owns the socket at the other end of `stream`, a connection between
// two sockets of this machine: for an accepted stream the socket that
// connected, for a connected stream the listener that took it (the socket
// it was accepted into, which the kernel gives the listener's owner, or the
// listener itself while the connection waits to be accepted). The pair of
// addresses and ports of `stream` is matched exactly, so no other
// connection can answer for it.
// Linux asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, the uid
// that `ss -e` shows); Windows finds the owning process in the TCP table
// (GetExtendedTcpTable) and compares its token's user with ours. Other
// systems have no lookup here; a port to one must give it before its
// agents can tell their peers apart.
// A socket that has closed stays attributable only while it is more than a
// TIME_WAIT entry, which has no owner: tcp_connect keeps its sockets so
// after a close (Linux, TCP_LINGER2) for as long as the peer still reads.
// On Linux that needs a kernel that gives a closed socket the uid it was
// made with (7.3 does); one that reports the uid of its inode, which is
// gone, says uid 0 (6.1 does), and such an answer counts as no owner.
// On success returns the owner. On failure the error:
// std::errc::no_such_process when the other end is no longer owned by
// anyone (a TIME_WAIT entry), no_such_file_or_directory when it is not a
// socket of this machine (or is gone: a pair that no socket holds, which
// the kernel would answer with the listener on the port, counts so),
// function_not_supported where the system keeps no owners (Wine's TCP table
// names no process, so under Wine it is not asked at all; never on Linux,
// where diagnostics refused with ENOSYS give operation_not_permitted), else
// the system's error.
[[nodiscard]] std::expected<SocketOwner, std::error_code> tcp_peer_owner(const TcpSocket& stream);

// Whether the listener that `stream` connected to is a socket of our own
// user that process `pid` holds: the one listening at the address and port
// `stream` reached, owned as tcp_peer_owner tells, and found among that
// process's descriptors (Linux: the listener's inode and owner, from one
// question to the kernel's socket diagnostics, and the inode among the
// links of /proc/<pid>/fd, looked at until the first match) or named its
// owner by the TCP table of listeners (Windows, GetExtendedTcpTable, and
// that process's token user). Another process that took the port after
// the one registered there went away holds it, not `pid`; nor does a
// process that holds none of its descriptors, a forked child's copy aside.
// Every connection a listener takes goes to a process that holds it, so
// for a stream this process connected, this answers tcp_peer_owner's
// question too.
// On success returns whether it is (false too when no listener is
// there any more). On failure the error: function_not_supported where the
// system keeps no owners of sockets (Wine, not asked); on Linux
// no_such_process when `pid` names no process, permission_denied for one
// whose descriptors may not be looked at (another user's); else the
// system's error.
[[nodiscard]] std::expected<bool, std::error_code> tcp_listener_held_by(const TcpSocket& stream,
                                                                        std::uint32_t pid);

// Whether the other end of `stream` is of our own user, as tcp_peer_owner
// tells. Where the system keeps no owners of sockets (Wine) it cannot be
// told, and any local peer counts as ours; any other failure does not.
inline bool peer_is_ours(const TcpSocket& stream) {
  std::expected<SocketOwner, std::error_code> owner = tcp_peer_owner(stream);
  return owner ? owner->ours : owner.error() == std::errc::function_not_supported;
}

}  // namespace qel

#endif  // QEL_PLATFORM_NET_H_
