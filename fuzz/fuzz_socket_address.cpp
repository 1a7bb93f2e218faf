// Any bytes as a registry address: the parser never crashes and agrees with
// the C library's inet_pton on every input. It accepts exactly
// "<IPv4>:<port>" and "[<IPv6>]:<port>" with a decimal port of one to five
// digits up to 65535, gives the same address bytes, and so never takes a
// host name.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/socket_address.h"

namespace {

std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The address the C library reads in `text`, or nullopt.
std::optional<qel::SocketAddress> reference_parse(std::string_view text) {
  qel::SocketAddress out;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close, 2) != "]:") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.is_v6 = true;
  } else {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.find('\0') != std::string::npos) return std::nullopt;  // inet_pton would stop there
  if (inet_pton(out.is_v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.data()) != 1)
    return std::nullopt;
  std::optional<std::uint16_t> port_value = decimal_port(port);
  if (!port_value) return std::nullopt;
  out.port = *port_value;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qel::parse_socket_address(text) != reference_parse(text)) __builtin_trap();
  return 0;
}
