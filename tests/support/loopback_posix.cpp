/*
 * Opens and accepts sockets close-on-exec in the same call that creates them, so a program another
 * thread starts meanwhile cannot inherit them. A poll with a zero timeout sees a waiting
 * connection without accepting it or blocking.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback_native.h"

namespace qel::test {

void Socket::reset(std::intptr_t handle) {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = handle;
}

Socket open_socket(int af) { return Socket(::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

Socket accept_connection(const Endpoint& listening) {
  Socket conn(::accept4(native(listening.socket), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) throw std::runtime_error("accept failed");
  return conn;
}

bool has_pending_connection(const Endpoint& listening) {
  pollfd p{native(listening.socket), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool sigpipe_at_default() { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; }

}  // namespace qel::test
