#ifndef QEL_PLATFORM_SOCKADDR_POSIX_H_
#define QEL_PLATFORM_SOCKADDR_POSIX_H_

// SocketAddress in the form the POSIX socket calls take, for the client in
// net_posix.cpp and the command-line listener.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qel/socket_address.h"

namespace qel {

// Fills *storage with `address` and returns the length the calls expect.
inline socklen_t fill_sockaddr(const SocketAddress& address, sockaddr_storage* storage) {
  std::memset(storage, 0, sizeof *storage);
  if (address.is_v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.ip.data(), 16);
    return sizeof *in6;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(address.port);
  std::memcpy(&in4->sin_addr, address.ip.data(), 4);
  return sizeof *in4;
}

}  // namespace qel

#endif  // QEL_PLATFORM_SOCKADDR_POSIX_H_
