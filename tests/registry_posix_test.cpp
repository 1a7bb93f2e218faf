// A pid of another user counts as gone, so that a reused (or deliberately
// taken) pid cannot hold an owl's registry row.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loopback.h"
#include "other_user.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/delivery.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Another user's process that listens on a loopback port until released.
class OtherUsersAgent {
 public:
  OtherUsersAgent() {
    pid_ = test::fork_as_other_user([this] {
      auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 8);
      if (!server) return 1;
      report_.send(*tcp_server_address(**server));
      return release_.receive(std::chrono::seconds(60)) == "end" ? 0 : 2;
    });
    address_ = report_.receive();
  }
  ~OtherUsersAgent() {
    release_.send("end");
    test::wait_child(pid_);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::string& address() const { return address_; }

 private:
  test::ChildPipe report_, release_;
  int pid_ = -1;
  std::string address_;
};

class ForeignPid : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_SKIP_WITHOUT_OTHER_USER();
    test::set_env_var("QEL_HOME", home_.path().string());
    owlery_ = home_.path() / "owlery";
    fs::create_directories(owlery_);
  }
  Rows rows() {
    return test::query_sql(owlery_ / ".registry", "SELECT id, address, pid FROM agents");
  }
  Sandbox home_;
  fs::path owlery_;
};

TEST_F(ForeignPid, CountsAsGone) {
  OtherUsersAgent other;
  ASSERT_FALSE(other.address().empty());
  EXPECT_FALSE(process_alive(other.pid()));
  EXPECT_TRUE(process_alive(test::own_pid()));
}

TEST_F(ForeignPid, DoesNotBlockRegistering) {
  OtherUsersAgent other;
  ASSERT_FALSE(other.address().empty());
  // Its pid and a port that it listens on: both would look live.
  ASSERT_TRUE(test::ok(register_agent("owl", other.address(), other.pid(), "then", owlery_)));
  auto r = register_owl("owl", "127.0.0.1:7", test::own_pid(), "now", owlery_);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(rows(), (Rows{{"owl", "127.0.0.1:7", std::to_string(test::own_pid())}}));
}

// Our own pid, reused, and another user's listener on the port: the port
// is not the holder's.
TEST_F(ForeignPid, ListenerOfAnotherUserDoesNotBlockRegistering) {
  OtherUsersAgent other;
  ASSERT_FALSE(other.address().empty());
  test::ChildPipe release;
  const pid_t ours = ::fork();
  ASSERT_GE(ours, 0);
  if (ours == 0) ::_exit(release.receive(std::chrono::seconds(60)) == "end" ? 0 : 1);
  ASSERT_TRUE(process_alive(static_cast<std::uint32_t>(ours)));
  ASSERT_TRUE(test::ok(
      register_agent("owl", other.address(), static_cast<std::uint32_t>(ours), "then", owlery_)));
  auto r = register_owl("owl", "127.0.0.1:7", test::own_pid(), "now", owlery_);
  release.send("end");
  EXPECT_EQ(test::wait_child(ours), 0);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(rows(), (Rows{{"owl", "127.0.0.1:7", std::to_string(test::own_pid())}}));
}

TEST_F(ForeignPid, RowIsRemovedByDelivery) {
  OtherUsersAgent other;
  ASSERT_FALSE(other.address().empty());
  test::Endpoint closed = test::refusing_port();
  ASSERT_TRUE(test::ok(register_agent("owl", closed.address, other.pid(), "then", owlery_)));
  auto result = try_deliver_message("owl", "s", "b");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(*result, DeliveryRoute::Spooled);
  EXPECT_EQ(rows(), Rows{});
}

}  // namespace
}  // namespace qel
