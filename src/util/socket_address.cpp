#include "qel/socket_address.h"
#include <algorithm>

namespace qel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `max_digits` decimal digits, value at most `max_value`; nothing else.
// The length is checked before the value so that no run of digits can
// overflow.
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits,
                                      unsigned max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_decimal(text, 5, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Four dotted decimal octets, each 0..255 without leading zeros: "010" could
// be read as octal elsewhere, so it is refused rather than guessed at.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    std::string_view octet = text.substr(0, dot);
    if (octet.size() > 1 && octet[0] == '0') return false;
    auto value = parse_decimal(octet, 3, 255);
    if (!value) return false;
    out[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return true;
}

// Up to eight 16-bit groups parsed from one side of an IPv6 address.
struct Groups {
  std::array<std::uint16_t, 8> value{};
  int count = 0;
};

// Parses "h:h:...:h" (1 to 4 hex digits each), empty text giving no groups.
// When `allow_ipv4_tail`, the last group may instead be a dotted IPv4
// address, which fills two groups.
bool parse_groups(std::string_view text, bool allow_ipv4_tail, Groups* out) {
  if (text.empty()) return true;
  while (true) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_ipv4_tail &&
        group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (out->count > 6 || !parse_ipv4(group, v4)) return false;
      out->value[out->count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      out->value[out->count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      return true;
    }
    if (group.empty() || group.size() > 4 || out->count == 8) return false;
    unsigned value = 0;
    for (char c : group) {
      int digit = hex_value(c);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    out->value[out->count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  Groups head;
  Groups tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, &head) || head.count != 8) return false;
  } else {
    // A second "::" (or ":::") would leave the gap's width ambiguous.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    if (!parse_groups(text.substr(0, gap), false, &head)) return false;
    if (!parse_groups(text.substr(gap + 2), true, &tail)) return false;
    // "::" stands for at least one zero group.
    if (head.count + tail.count > 7) return false;
  }
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < head.count; ++i) groups[i] = head.value[i];
  for (int i = 0; i < tail.count; ++i) groups[8 - tail.count + i] = tail.value[i];
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.is_v6 = true;
    if (!parse_ipv6(host, address.ip.data())) return std::nullopt;
  } else {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!parse_ipv4(host, address.ip.data())) return std::nullopt;
  }
  auto port_value = parse_port(port);
  if (!port_value) return std::nullopt;
  address.port = *port_value;
  return address;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) return address.ip[0] == 127;
  constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  constexpr std::array<std::uint8_t, 12> v4_mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return address.ip == v6_loopback ||
         (std::equal(v4_mapped.begin(), v4_mapped.end(), address.ip.begin()) &&
          address.ip[12] == 127);
}

}  // namespace qel
