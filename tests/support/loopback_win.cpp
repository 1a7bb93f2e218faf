#include <stdexcept>

#include "loopback_native.h"

namespace qel::test {

namespace {

std::intptr_t handle(SOCKET s) { return static_cast<std::intptr_t>(s); }

// Winsock is started once for the process and left running until it exits.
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

Socket open_socket(int af) {
  if (!winsock_up()) return Socket();
  return Socket(
      handle(::WSASocketW(af, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
}

Socket accept_connection(const Endpoint& listening) {
  Socket conn(handle(::accept(native(listening.socket), nullptr, nullptr)));
  if (!conn.valid()) throw std::runtime_error("accept failed");
  return conn;
}

bool has_pending_connection(const Endpoint& listening) {
  WSAPOLLFD p{native(listening.socket), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) > 0;
}

// Windows has no SIGPIPE that a send could raise.
bool sigpipe_at_default() { return true; }

}  // namespace qel::test
