/*
 * Checks the parsing of numeric address-and-port text into a SocketAddress, and the loopback
 * question asked of the result. Two helpers build the expected addresses byte by byte, so the
 * parser is compared with values it had no part in. One table lists texts that must give an exact
 * address, the next lists texts that must give no value at all, and the last passes parsed
 * addresses on to is_loopback, so it depends on the parser accepting its texts.
 */
#include "qel/socket_address.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel {
namespace {
using namespace std::string_view_literals;

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 std::uint16_t port) {
  SocketAddress s;
  s.ip[0] = a;
  s.ip[1] = b;
  s.ip[2] = c;
  s.ip[3] = d;
  s.port = port;
  return s;
}

// Stores each group high byte first, in network order: 0x2001 as the first group becomes ip[0] =
// 0x20 and ip[1] = 0x01.
SocketAddress v6(std::array<std::uint16_t, 8> groups, std::uint16_t port) {
  SocketAddress s;
  s.is_v6 = true;
  for (int i = 0; i < 8; ++i) {
    s.ip[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    s.ip[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  s.port = port;
  return s;
}

TEST(ParseSocketAddress, AcceptsNumericForms) {
  const std::pair<std::string_view, SocketAddress> cases[] = {
      {"127.0.0.1:80", v4(127, 0, 0, 1, 80)},
      {"0.0.0.0:0", v4(0, 0, 0, 0, 0)},
      {"255.255.255.255:65535", v4(255, 255, 255, 255, 65535)},
      {"10.200.3.9:00080", v4(10, 200, 3, 9, 80)},
      {"[::]:1", v6({0, 0, 0, 0, 0, 0, 0, 0}, 1)},
      {"[::1]:8080", v6({0, 0, 0, 0, 0, 0, 0, 1}, 8080)},
      {"[1::]:2", v6({1, 0, 0, 0, 0, 0, 0, 0}, 2)},
      {"[1:2:3:4:5:6:7:8]:9", v6({1, 2, 3, 4, 5, 6, 7, 8}, 9)},
      {"[1:2:3:4:5:6:7::]:9", v6({1, 2, 3, 4, 5, 6, 7, 0}, 9)},
      {"[::2:3:4:5:6:7:8]:9", v6({0, 2, 3, 4, 5, 6, 7, 8}, 9)},
      {"[2001:DB8::a:0bCd]:443", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0xa, 0xbcd}, 443)},
      {"[fe80::1:2]:3", v6({0xfe80, 0, 0, 0, 0, 0, 1, 2}, 3)},
      {"[0000:ffff::00ff]:1", v6({0, 0xffff, 0, 0, 0, 0, 0, 0xff}, 1)},
      {"[::ffff:192.0.2.1]:5", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, 5)},
      {"[::1.2.3.4]:5", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 5)},
      {"[1:2:3:4:5:6:1.2.3.4]:5", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, 5)},
      {"[1::6:255.0.0.0]:5", v6({1, 0, 0, 0, 0, 6, 0xff00, 0}, 5)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(std::string(text));
    std::optional<SocketAddress> got = parse_socket_address(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
  const std::string_view cases[] = {
      // Whole shape.
      "",
      ":",
      ":80",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:80:80",
      "localhost:80",
      "example.com:1",
      "[localhost]:1",
      "::1:80",
      "1.2.3.4\n:1",
      "127.0.0.1:80\0"sv,
      // Ports.
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1: 80",
      "127.0.0.1:80 ",
      "127.0.0.1:8 0",
      "127.0.0.1:000080",
      "127.0.0.1:99999999999999999999",
      "127.0.0.1:0x50",
      "[::1]:65536",
      "[::1]:",
      "[::1]",
      "[::1]80",
      "[::1]:80x",
      // IPv4 hosts.
      " 127.0.0.1:80",
      "256.0.0.1:1",
      "1.2.3.256:1",
      "01.2.3.4:1",
      "1.2.3.00:1",
      "1.2.3:1",
      "1.2.3.4.5:1",
      "1..3.4:1",
      ".1.2.3:1",
      "1.2.3.4.:1",
      "1.2.3.-4:1",
      "1.2.3.+4:1",
      "0x7f.0.0.1:1",
      "1000.2.3.4:1",
      "127.1:1",
      // IPv6 hosts.
      "[]:1",
      "[:]:1",
      "[:::]:1",
      "[1::2::3]:1",
      "[::1::]:1",
      "[1:2:3:4:5:6:7]:1",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4:5:6:7:8::]:1",
      "[::1:2:3:4:5:6:7:8]:1",
      "[12345::]:1",
      "[g::]:1",
      "[:1::]:1",
      "[1::2:]:1",
      "[1:]:1",
      "[:1]:1",
      "[1.2.3.4::]:1",
      "[1.2.3.4]:1",
      "[::1.2.3.4:5]:1",
      "[::1.2.3]:1",
      "[::01.2.3.4]:1",
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[::ffff:1.2.3.4.5]:1",
      "[ ::1]:1",
      "[::1 ]:1",
      "[::1%eth0]:80",
      "[::1%25eth0]:80",
      "[[::1]]:1",
      "[::1]]:1",
      "::1]:1",
      "[::1:1",
      "[::-1]:1",
      "[::+1]:1",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(parse_socket_address(text), std::nullopt)
        << "\"" << std::string(text) << "\" (" << text.size() << " bytes)";
  }
}

TEST(IsLoopback, OnlyAddressesOfThisMachine) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:0", true},          {"127.255.0.9:1", true},    {"[::1]:0", true},
      {"[::ffff:127.0.0.2]:0", true}, {"0.0.0.0:0", false},       {"128.0.0.1:0", false},
      {"192.0.2.1:0", false},         {"[::]:0", false},          {"[::2]:0", false},
      {"[::ffff:10.0.0.1]:0", false}, {"[::127.0.0.1]:0", false}, {"[fe80::1]:0", false},
  };
  // The parse result is dereferenced unchecked, so a text added to this table must be one the
  // parser accepts.
  for (const auto& c : cases)
    EXPECT_EQ(is_loopback(*parse_socket_address(c.address)), c.loopback) << c.address;
}

}  // namespace
}  // namespace qel
