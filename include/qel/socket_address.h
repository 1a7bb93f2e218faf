#ifndef QEL_SOCKET_ADDRESS_H_
#define QEL_SOCKET_ADDRESS_H_

// The numeric TCP endpoints that the registry stores and receivers listen
// on. No name is ever resolved.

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
// "[ipv6]:port" (RFC 4291 text, "::" and a dotted IPv4 tail, no zone), the
// port decimal, 0..65535. On success the address. On failure (anything else,
// host names included: nothing is resolved) nullopt.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for an address only this machine reaches: 127.0.0.0/8, ::1, and
// ::ffff:127.x.y.z (the IPv4 loopback through an IPv6 socket); false for any
// other. Never fails.
bool is_loopback(const SocketAddress& address);

}  // namespace qel

#endif  // QEL_SOCKET_ADDRESS_H_
