#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "loopback.h"
#include "other_user.h"
#include "platform/net.h"
#include "platform/process.h"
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

TcpServer own_listener() {
  auto server = tcp_listen(*parse_socket_address("127.0.0.1:0"), 8);
  if (!server) throw std::system_error(server.error());
  return std::move(*server);
}

TcpStream accept_within(TcpServerSocket& server, std::chrono::milliseconds limit) {
  TcpStream taken;
  test::wait_until(
      [&] {
        auto accepted = tcp_accept(server);
        if (accepted && *accepted) taken = std::move(*accepted);
        return taken != nullptr;
      },
      limit);
  return taken;
}

// A sender closes as soon as its frame is out, often before the receiver
// has taken the connection: its socket must still tell its owner then.
TEST(TcpPeerOwner, SenderThatClosedAtOnceIsStillKnown) {
  TcpServer server = own_listener();
  auto connected =
      tcp_connect(*parse_socket_address(*tcp_server_address(*server)), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  connected->reset();
  TcpStream accepted = accept_within(*server, std::chrono::seconds(10));
  ASSERT_NE(accepted, nullptr);
  // Read to the end, so that our side has taken the sender's FIN.
  char bytes[16];
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto n = tcp_receive(*accepted, bytes, sizeof bytes);
        return n && *n && **n == 0;
      },
      std::chrono::seconds(10)));
  // It would be a TIME_WAIT entry soon after that (the next test).
  for (int i = 0; i < 20; ++i) {
    auto owner = tcp_peer_owner(*accepted);
    ASSERT_TRUE(test::ok(owner));
    EXPECT_TRUE(owner->ours) << owner->account;
    EXPECT_EQ(owner->account, "uid " + std::to_string(::geteuid()));
    sleep_for(std::chrono::milliseconds(10));
  }
}

// A socket of some other program that closed first soon becomes a TIME_WAIT
// entry, which no longer has an owner: that is said, not guessed.
TEST(TcpPeerOwner, PeerWithoutOwnerIsAnError) {
  TcpServer server = own_listener();
  std::optional<SocketAddress> address = parse_socket_address(*tcp_server_address(*server));
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address->port);
  std::memcpy(&to.sin_addr, address->ip.data(), 4);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(raw);
  TcpStream accepted = accept_within(*server, std::chrono::seconds(10));
  ASSERT_NE(accepted, nullptr);
  std::error_code error;
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto owner = tcp_peer_owner(*accepted);
        error = owner ? std::error_code() : owner.error();
        return !owner;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(error, std::errc::no_such_process) << error.message();
}

TEST(TcpPeerOwner, ListenerOfAnotherUserIsNotOurs) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  test::ChildPipe pipe;
  test::ChildPipe done;
  int child = test::fork_as_other_user([&] {
    TcpServer server = own_listener();
    pipe.send(*tcp_server_address(*server));
    // Held until the parent has asked, while the connection stays in its
    // queue untaken, and then once taken.
    if (done.receive() != "take") return 1;
    TcpStream accepted = accept_within(*server, std::chrono::seconds(10));
    pipe.send(accepted ? "taken" : "none");
    return done.receive() == "end" ? 0 : 2;
  });
  const std::string address = pipe.receive();
  ASSERT_FALSE(address.empty());
  auto connected = tcp_connect(*parse_socket_address(address), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  for (const char* step : {"take", "end"}) {
    auto owner = tcp_peer_owner(**connected);
    ASSERT_TRUE(test::ok(owner));
    EXPECT_FALSE(owner->ours);
    EXPECT_EQ(owner->account, "uid 65534");
    done.send(step);
    if (std::string(step) == "take") {
      EXPECT_EQ(pipe.receive(), "taken");
    }
  }
  EXPECT_EQ(test::wait_child(child), 0);
}

TEST(TcpPeerOwner, ConnectionFromAnotherUserIsNotOurs) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  TcpServer server = own_listener();
  const std::string address = *tcp_server_address(*server);
  int child = test::fork_as_other_user([&] {
    auto connected = tcp_connect(*parse_socket_address(address), std::chrono::seconds(5));
    return connected ? 0 : 1;  // closed at once, as a quick sender would
  });
  TcpStream accepted = accept_within(*server, std::chrono::seconds(10));
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(test::wait_child(child), 0);
  auto owner = tcp_peer_owner(*accepted);
  ASSERT_TRUE(test::ok(owner));
  EXPECT_FALSE(owner->ours);
  EXPECT_EQ(owner->account, "uid 65534");
}

// A seccomp filter (of a sandbox, a container) may answer the kernel's
// socket diagnostics with ENOSYS: the owner is then unknown, and unknown
// is not ours. Only a system that keeps no owners at all lets peers by.
TEST(TcpPeerOwner, DiagnosticsRefusedWithEnosysRefuseThePeer) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(3);
    int status = 4;
    // A thread of its own: its diagnostics socket is opened under the filter.
    std::thread([&] {
      TcpServer server = own_listener();
      auto connected =
          tcp_connect(*parse_socket_address(*tcp_server_address(*server)), std::chrono::seconds(5));
      if (!connected) return;
      auto owner = tcp_peer_owner(**connected);
      if (owner)
        status = 5;
      else if (owner.error() == std::errc::function_not_supported)
        status = 6;
      else
        status = peer_is_ours(**connected) ? 7 : 0;
    }).join();
    ::_exit(status);
  }
  EXPECT_EQ(test::wait_child(child), 0);
}

// Who holds the listener a connection reached: the process with its
// descriptor, not one that merely runs, nor one that closed its copy, nor
// any once the listener is gone.
TEST(TcpListenerHeldBy, OnlyAProcessWithTheListenersDescriptor) {
  test::Endpoint listening = test::listener();
  auto connected = tcp_connect(*parse_socket_address(listening.address), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  // A child that closed its copy of the listener and waits to be released.
  test::ChildPipe ready, release;
  const pid_t without = ::fork();
  ASSERT_GE(without, 0);
  if (without == 0) {
    listening.socket.reset();
    ready.send("closed");
    ::_exit(release.receive(std::chrono::seconds(60)) == "end" ? 0 : 1);
  }
  ASSERT_EQ(ready.receive(), "closed");
  const struct {
    const char* what;
    std::uint32_t pid;
    std::expected<bool, std::errc> want;
  } cases[] = {
      {"this process", test::own_pid(), true},
      {"a running child that closed its copy", static_cast<std::uint32_t>(without), false},
      {"an ended process", test::ended_process_pid(), std::unexpected(std::errc::no_such_process)},
      {"pid 0", 0, std::unexpected(std::errc::no_such_process)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = tcp_listener_held_by(**connected, c.pid);
    if (c.want) {
      ASSERT_TRUE(test::ok(held));
      EXPECT_EQ(*held, *c.want);
    } else {
      ASSERT_FALSE(held) << *held;
      EXPECT_EQ(held.error(), c.want.error()) << held.error().message();
    }
  }
  release.send("end");
  EXPECT_EQ(test::wait_child(without), 0);
  // Taken, the connection outlives the listener, which no one holds any
  // more.
  test::Socket taken = test::accept_connection(listening);
  listening.socket.reset();
  auto gone = tcp_listener_held_by(**connected, test::own_pid());
  ASSERT_TRUE(test::ok(gone));
  EXPECT_FALSE(*gone);
}

TEST(TcpListenerHeldBy, ListenerOfAnotherUserIsHeldByNoneOfOurs) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  test::ChildPipe report, release;
  int child = test::fork_as_other_user([&] {
    TcpServer server = own_listener();
    report.send(*tcp_server_address(*server));
    return release.receive(std::chrono::seconds(60)) == "end" ? 0 : 2;
  });
  const std::string address = report.receive();
  ASSERT_FALSE(address.empty());
  auto connected = tcp_connect(*parse_socket_address(address), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  // Not a socket of ours, so not one that any pid holds for us: neither the
  // process that listens, whose descriptors root may look at, nor ours.
  for (std::uint32_t pid : {static_cast<std::uint32_t>(child), test::own_pid()}) {
    SCOPED_TRACE(pid);
    auto held = tcp_listener_held_by(**connected, pid);
    ASSERT_TRUE(test::ok(held));
    EXPECT_FALSE(*held);
  }
  release.send("end");
  EXPECT_EQ(test::wait_child(child), 0);
}

}  // namespace
}  // namespace qel
