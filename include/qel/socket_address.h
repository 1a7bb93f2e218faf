#ifndef QEL_SOCKET_ADDRESS_H_
#define QEL_SOCKET_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {

// A numeric TCP endpoint. For IPv4 only the first 4 bytes of `ip` are used.
struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // network byte order
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// Parses "a.b.c.d:port" (four decimal octets, no leading zeros) or
// "[ipv6]:port" (RFC 4291 text, "::" and a dotted IPv4 tail allowed, no zone).
// The port is decimal, 0..65535. Host names are never resolved: anything
// else gives nullopt.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for an address only this machine reaches: 127.0.0.0/8, ::1, and
// ::ffff:127.x.y.z (the IPv4 loopback through an IPv6 socket).
bool is_loopback(const SocketAddress& address);

}  // namespace qel

#endif  // QEL_SOCKET_ADDRESS_H_
