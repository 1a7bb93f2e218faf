#ifndef QEL_TESTS_SUPPORT_LOOPBACK_NATIVE_H_
#define QEL_TESTS_SUPPORT_LOOPBACK_NATIVE_H_

// The platform's socket headers for the loopback harness, the one place in
// it that tells the platforms apart by name. Both give the BSD socket calls
// and socklen_t; loopback_posix.cpp and loopback_win.cpp hold what differs.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "loopback.h"

namespace qel::test {

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

inline NativeSocket native(const Socket& s) { return static_cast<NativeSocket>(s.get()); }

// A new TCP socket of family `af` that no child process inherits.
Socket open_socket(int af);

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_LOOPBACK_NATIVE_H_
