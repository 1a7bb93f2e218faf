// The status as another local account could try to mislead it: POSIX only,
// where the tests can become a second user.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixtures.h"
#include "other_user.h"
#include "platform/net.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/status.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// An agent of ours died; another user took its port. Our pid is alive, the
// address accepts, and still the receiver is stale: nothing of ours listens.
TEST(StatusOtherUser, AListenerOfAnotherUserIsNotALiveReceiver) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox tmp;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());
  fs::create_directories(home / "owlery" / "alpha");
  test::ChildPipe pipe, done;
  const int child = test::fork_as_other_user([&] {
    auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 16);
    if (!server) return 1;
    pipe.send(*tcp_server_address(**server));
    return done.receive() == "end" ? 0 : 2;
  });
  const std::string address = pipe.receive();
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(test::ok(register_agent("alpha", address, test::own_pid(), "t", home / "owlery")));

  HomeStatus status = home_status();
  done.send("end");
  EXPECT_EQ(test::wait_child(child), 0);
  ASSERT_EQ(status.owls.size(), 1u);
  EXPECT_EQ(status.owls[0].address, address);
  EXPECT_EQ(status.owls[0].receiver, ReceiverState::Stale);
}

}  // namespace
}  // namespace qel
