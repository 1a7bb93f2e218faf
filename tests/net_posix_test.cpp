#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/net.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// Without the descriptor the listing itself used.
std::set<int> open_fds() {
  std::set<int> listed;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    listed.insert(std::stoi(e.path().filename().string()));
  std::set<int> open;
  for (int fd : listed)
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  return open;
}

TEST(TcpConnect, ConnectedSocketIsBlockingAndCloseOnExec) {
  test::Endpoint agent = test::listener();
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  const std::set<int> before = open_fds();
  auto connected = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  TcpStream stream = std::move(*connected);

  std::vector<int> added;
  for (int fd : open_fds())
    if (!before.contains(fd)) added.push_back(fd);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(::fcntl(added[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(added[0], F_GETFL) & O_NONBLOCK);

  stream.reset();
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace qel
