#ifndef QEL_TOOLS_LISTENER_H_
#define QEL_TOOLS_LISTENER_H_

// The TCP listener of `qel listen` and the signals that stop it.
// listener_posix.cpp holds the POSIX half.

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include "qel/socket_address.h"

namespace qel {

struct Listener;  // the listening socket and the wake-up of the stop signals
struct ListenerCloser {
  // Closes the socket and gives SIGINT and SIGTERM back their default action.
  void operator()(Listener* listener) const;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerCloser>;

struct Peer;  // one accepted connection
struct PeerCloser {
  void operator()(Peer* peer) const;
};
using PeerPtr = std::unique_ptr<Peer, PeerCloser>;

// From this call on, SIGINT and SIGTERM no longer end the process but stop
// the listener, and SIGPIPE is ignored, so a closed standard output shows as
// a write error. Then binds a close-on-exec TCP socket to `address` (port 0
// picks a free one) and listens. At most one listener may exist at a time.
// On success returns the listener. On failure returns null and sets *error.
ListenerPtr open_listener(const SocketAddress& address, std::error_code* error);

// The address the listener is bound to, as parse_socket_address reads it:
// "127.0.0.1:41234" or "[::1]:41234". Empty when the socket cannot tell.
std::string listener_address(const Listener& listener);

// True once SIGINT or SIGTERM has arrived.
bool stop_requested(const Listener& listener);

// Waits for the next connection. Returns it (close-on-exec). Returns null
// with *error left empty once a stop signal has arrived, or with *error set
// when accepting fails.
PeerPtr accept_peer(Listener& listener, std::error_code* error);

// Waits until `peer` sends something and reads up to `size` bytes of it.
// Returns the count read; 0 at the end of the stream or once a stop signal
// has arrived; -1 with *error set on failure.
std::ptrdiff_t read_peer(Listener& listener, Peer& peer, char* data, std::size_t size,
                         std::error_code* error);

}  // namespace qel

#endif  // QEL_TOOLS_LISTENER_H_
