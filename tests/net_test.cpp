/*
 * Exercises the TCP layer over loopback: a refused connect, sends to a peer that has reset, and
 * the account reported for the far end of a connection. The owner tests listen on port 0, so the
 * system picks a free port, and read the address back from the server before connecting to it. A
 * connect can succeed before any accept, which lets one thread play both sides.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "child.h"
#include "loopback.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {
using test::accept_connection;
using test::Endpoint;
using test::listener;
using test::refusing_port;
using test::reset_connection;
using test::sigpipe_at_default;

TEST(TcpConnect, RefusedConnectionReportsTheError) {
  Endpoint closed = refusing_port();
  std::optional<SocketAddress> address = parse_socket_address(closed.address);
  ASSERT_TRUE(address.has_value());
  // Counted once the refusing endpoint exists, so that a difference afterwards can only come from
  // the failed connect.
  const int fds_before = test::open_fd_count();
  auto connected = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), std::errc::connection_refused) << connected.error().message();
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

TEST(TcpSend, SendToResetPeerFailsWithoutSignal) {
  // Were SIGPIPE ignored, a send that raises it would pass unnoticed; by default it ends the
  // process.
  ASSERT_TRUE(sigpipe_at_default());
  Endpoint agent = listener();
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  auto connected = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  TcpStream stream = std::move(*connected);
  reset_connection(accept_connection(agent));
  // The first failing send reports the reset; the ones after it meet a
  // closed socket (EPIPE), which raises SIGPIPE unless the send asks not to.
  // Windows reports the reset on every send.
  const std::errc last = test::ON_WINDOWS ? std::errc::connection_reset : std::errc::broken_pipe;
  const std::string chunk(4096, 'c');
  const SendBuffer buffer{chunk.data(), chunk.size()};
  std::error_code ec;
  // A failure other than `last` does not end the loop: after connection_reset, where broken_pipe
  // is awaited, it sends again. Sends that succeed pause 5 ms, giving the reset time to arrive.
  for (int i = 0; i < 200 && ec != last; ++i) {
    auto sent = tcp_send(*stream, {&buffer, 1}, std::chrono::seconds(5));
    if (sent)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    else
      ec = sent.error();
  }
  EXPECT_EQ(ec, last) << ec.message();
}

// A connection from tcp_connect to tcp_listen, both ends held.
struct Connection {
  TcpServer server;
  TcpStream connected;
  TcpStream accepted;
};

// Throws on failure, since gtest's ASSERT macros need a function returning void. `accepted` stays
// null if nothing arrives within ten seconds, so callers check it.
Connection connect_to_own_listener(const std::string& loopback) {
  Connection c;
  auto server = tcp_listen(*parse_socket_address(loopback), 8);
  if (!server) throw std::system_error(server.error());
  c.server = std::move(*server);
  auto connected =
      tcp_connect(*parse_socket_address(*tcp_server_address(*c.server)), std::chrono::seconds(5));
  if (!connected) throw std::system_error(connected.error());
  c.connected = std::move(*connected);
  test::wait_until(
      [&] {
        auto accepted = tcp_accept(*c.server);
        // An error and an empty result both mean trying again.
        if (accepted && *accepted) c.accepted = std::move(*accepted);
        return c.accepted != nullptr;
      },
      std::chrono::seconds(10));
  return c;
}

TEST(TcpPeerOwner, BothEndsOfOurOwnConnectionAreOurs) {
  for (const char* loopback : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(loopback);
    // The bracket marks the IPv6 case, passed over where that loopback is unavailable; the IPv4
    // case has run by then.
    if (std::string(loopback)[0] == '[' && !test::loopback(test::Family::V6, 1)) continue;
    Connection c = connect_to_own_listener(loopback);
    ASSERT_NE(c.accepted, nullptr);
    for (TcpSocket* end : {c.connected.get(), c.accepted.get()}) {
      auto owner = tcp_peer_owner(*end);
      // Only this error skips the test; others fail the assertion below.
      if (!owner && owner.error() == std::errc::function_not_supported)
        GTEST_SKIP() << "this system's TCP table names no owning process (Wine's does not)";
      ASSERT_TRUE(test::ok(owner));
      EXPECT_TRUE(owner->ours) << owner->account;
      EXPECT_FALSE(owner->account.empty());
    }
  }
}

TEST(TcpPeerOwner, ListenerIsOursBeforeItTakesTheConnection) {
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 8);
  ASSERT_TRUE(test::ok(server));
  auto connected =
      tcp_connect(*parse_socket_address(*tcp_server_address(**server)), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  // Nothing has called tcp_accept, so the connection still waits in the listener's queue.
  auto owner = tcp_peer_owner(**connected);
  if (!owner && owner.error() == std::errc::function_not_supported)
    GTEST_SKIP() << "this system's TCP table names no owning process (Wine's does not)";
  ASSERT_TRUE(test::ok(owner));
  EXPECT_TRUE(owner->ours) << owner->account;
}

}  // namespace
}  // namespace qel
