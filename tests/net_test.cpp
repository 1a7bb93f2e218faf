#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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
  const int fds_before = test::open_fd_count();
  auto connected = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), std::errc::connection_refused) << connected.error().message();
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

TEST(TcpSend, SendToResetPeerFailsWithoutSignal) {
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
  for (int i = 0; i < 200 && ec != last; ++i) {
    auto sent = tcp_send(*stream, {&buffer, 1}, std::chrono::seconds(5));
    if (sent)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    else
      ec = sent.error();
  }
  EXPECT_EQ(ec, last) << ec.message();
}

}  // namespace
}  // namespace qel
