#include "qel/delivery.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "qel/owlery.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using Rows = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// Parsing registered addresses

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
      "", ":", ":80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:80:80", "localhost:80",
      "example.com:1", "[localhost]:1", "::1:80", "1.2.3.4\n:1", "127.0.0.1:80\0"sv,
      // Ports.
      "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:80 ",
      "127.0.0.1:8 0", "127.0.0.1:000080", "127.0.0.1:99999999999999999999", "127.0.0.1:0x50",
      "[::1]:65536", "[::1]:", "[::1]", "[::1]80", "[::1]:80x",
      // IPv4 hosts.
      " 127.0.0.1:80", "256.0.0.1:1", "1.2.3.256:1", "01.2.3.4:1", "1.2.3.00:1", "1.2.3:1",
      "1.2.3.4.5:1", "1..3.4:1", ".1.2.3:1", "1.2.3.4.:1", "1.2.3.-4:1", "1.2.3.+4:1",
      "0x7f.0.0.1:1", "1000.2.3.4:1", "127.1:1",
      // IPv6 hosts.
      "[]:1", "[:]:1", "[:::]:1", "[1::2::3]:1", "[::1::]:1", "[1:2:3:4:5:6:7]:1",
      "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7:8::]:1", "[::1:2:3:4:5:6:7:8]:1",
      "[12345::]:1", "[g::]:1", "[:1::]:1", "[1::2:]:1", "[1:]:1", "[:1]:1",
      "[1.2.3.4::]:1", "[1.2.3.4]:1", "[::1.2.3.4:5]:1", "[::1.2.3]:1", "[::01.2.3.4]:1",
      "[1:2:3:4:5:6:7:1.2.3.4]:1", "[::ffff:1.2.3.4.5]:1", "[ ::1]:1", "[::1 ]:1",
      "[::1%eth0]:80", "[::1%25eth0]:80", "[[::1]]:1", "[::1]]:1", "::1]:1", "[::1:1",
      "[::-1]:1", "[::+1]:1",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(parse_socket_address(text), std::nullopt)
        << "\"" << std::string(text) << "\" (" << text.size() << " bytes)";
  }
}

// ---------------------------------------------------------------------------
// Frames

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF),
          static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}

TEST(BuildFrame, LengthThenPayloadByteForByte) {
  const std::string odd_body = "line one\r\nline two\0tail \xFF"s;
  const std::string long_body(0x010203 - 1, 'b');
  const struct {
    std::string_view from;
    std::string_view body;
    std::string want;
  } cases[] = {
      {"ostrel-sync-prompt", "hi", be32(13 + 18 + 1 + 2 + 1) + "__REPLY_TO__:ostrel-sync-prompt\nhi\n"},
      {"", "hi", be32(3) + "hi\n"},
      {"", "", be32(1) + "\n"},
      {"a", "", be32(16) + "__REPLY_TO__:a\n\n"},
      {"x:\ny", odd_body, be32(13 + 4 + 1 + 25 + 1) + "__REPLY_TO__:x:\ny\n" + odd_body + "\n"},
      // 00 01 02 03 on the wire shows the byte order.
      {"", long_body, "\x00\x01\x02\x03"s + long_body + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from \"" + std::string(c.from) + "\", body of " + std::to_string(c.body.size()));
    EXPECT_EQ(build_frame(c.from, c.body), c.want);
  }
  EXPECT_STREQ(REPLY_TO_PREFIX, "__REPLY_TO__:");
}

// A zero-filled region of more than 4 GiB that costs no memory while
// untouched: enough to hand the framing code a body too long to frame.
class HugeRegion {
 public:
  static constexpr std::size_t SIZE = (std::size_t{1} << 32) + 4096;
#ifdef _WIN32
  HugeRegion() {
    void* p = ::VirtualAlloc(nullptr, SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    data_ = static_cast<const char*>(p);
  }
  ~HugeRegion() {
    if (data_) ::VirtualFree(const_cast<char*>(data_), 0, MEM_RELEASE);
  }
#else
  HugeRegion() {
    void* p = ::mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
  }
  ~HugeRegion() {
    if (data_) ::munmap(const_cast<char*>(data_), SIZE);
  }
#endif
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
};

TEST(BuildFrame, RefusesPayloadBeyondTheLengthField) {
  HugeRegion region;
  if (!region.data()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  // Payload of exactly 2^32 bytes, one more than the field can hold.
  EXPECT_EQ(build_frame("", std::string_view(region.data(), 0xFFFFFFFF)), std::nullopt);
  EXPECT_EQ(build_frame("x", std::string_view(region.data(), 0xFFFFFFFF - 15)), std::nullopt);
  EXPECT_EQ(build_frame(std::string_view(region.data(), 0xFFFFFFFF), "b"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Loopback sockets of the test's own

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
Socket new_socket(int family) {
  static const bool winsock_up = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock_up) return NO_SOCKET;
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
Socket accept_socket(Socket s) { return ::accept(s, nullptr, nullptr); }
int poll_now(pollfd* p) { return ::WSAPoll(p, 1, 0); }
// Windows has no SIGPIPE that a send could raise.
bool sigpipe_at_default() { return true; }
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void close_socket(Socket s) { ::close(s); }
Socket new_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket accept_socket(Socket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
int poll_now(pollfd* p) { return ::poll(p, 1, 0); }
bool sigpipe_at_default() { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; }
#endif

class Fd {
 public:
  explicit Fd(Socket fd = NO_SOCKET) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, NO_SOCKET)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, NO_SOCKET));
    return *this;
  }
  ~Fd() { reset(); }
  Socket get() const { return fd_; }
  void reset(Socket fd = NO_SOCKET) {
    if (fd_ != NO_SOCKET) close_socket(fd_);
    fd_ = fd;
  }

 private:
  Socket fd_;
};

// Closes the connection with a reset (RST) instead of an orderly end.
void reset_connection(Fd conn) {
  linger hard{1, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

struct Endpoint {
  Fd fd;
  std::string address;  // as the registry would hold it
};

// A socket bound to an ephemeral loopback port; listening when `backlog` is
// set. nullopt when the host lacks that loopback (IPv6 may be absent).
std::optional<Endpoint> loopback(int family, std::optional<int> backlog, int rcvbuf = 0) {
  Fd fd(new_socket(family));
  if (fd.get() == NO_SOCKET) return std::nullopt;
  if (rcvbuf > 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf),
                 sizeof rcvbuf);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (backlog && ::listen(fd.get(), *backlog) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::string address =
      family == AF_INET6
          ? "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port))
          : "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return Endpoint{std::move(fd), address};
}

Endpoint listener(int backlog = 16, int rcvbuf = 0) {
  std::optional<Endpoint> e = loopback(AF_INET, backlog, rcvbuf);
  if (!e) throw std::runtime_error("no IPv4 loopback listener");
  return std::move(*e);
}

// Bound but not listening: a connection to it is refused, and the port
// stays ours so that nothing else starts listening there meanwhile.
Endpoint refusing_port() {
  std::optional<Endpoint> e = loopback(AF_INET, std::nullopt);
  if (!e) throw std::runtime_error("no IPv4 loopback port");
  return std::move(*e);
}

// Accepts one connection and reads until the peer closes it.
std::string accept_and_read_all(Socket listen_fd) {
  Fd conn(accept_socket(listen_fd));
  if (conn.get() == NO_SOCKET) throw std::runtime_error("accept failed");
  std::string got;
  char buf[65536];
  while (true) {
    auto n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool has_pending_connection(Socket listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return poll_now(&p) > 0;
}

// The pid of a child that has ended and been reaped.
#ifdef _WIN32
std::uint32_t reaped_child_pid() {
  // This test program again, running no test; its handles closed, the
  // process is gone.
  std::wstring line = L"child --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(test::self_exe().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
    throw std::runtime_error("cannot start a child");
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}
#else
std::uint32_t reaped_child_pid() {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint32_t>(pid);
}
#endif

// ---------------------------------------------------------------------------
// Delivery, in a qel home of its own

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    test::set_env_var("QEL_HOME", home_.path().string());
    owlery_ = home_.path() / "owlery";
  }

  fs::path registry() const { return owlery_ / ".registry"; }

  // Agents are registered outside this system; the tests write the row the
  // way a registering agent would.
  void register_agent_row(const std::string& id, const std::string& address, long long pid) {
    fs::create_directories(owlery_);
    test::exec_sql(registry(),
                   "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,"
                   " pid INTEGER NOT NULL, started TEXT NOT NULL);"
                   "INSERT INTO agents VALUES ('" +
                       id + "', '" + address + "', " + std::to_string(pid) +
                       ", '2026-05-27 00:00:00');");
  }

  Rows agent_ids() const { return test::query_sql(registry(), "SELECT id FROM agents"); }

  static Rows spooled(const fs::path& perch) {
    return test::query_sql(perch / "spool.db", "SELECT from_id, body FROM messages ORDER BY id");
  }

  test::TempDir home_;
  fs::path owlery_;
};

TEST_F(Delivery, WithoutRegistryPlainTargetIsSpooled) {
  const std::string body = "offer\r\n\0with odd bytes \xFF"s;
  deliver_message("render-owl", "ostrel-sync-prompt", body);

  ASSERT_TRUE(fs::exists(registry()));
  EXPECT_EQ(agent_ids(), Rows{});
  const fs::path perch = owlery_ / "render-owl";
  EXPECT_EQ(spooled(perch), (Rows{{"ostrel-sync-prompt", body}}));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

class LiveDelivery : public Delivery, public ::testing::WithParamInterface<int> {};

TEST_P(LiveDelivery, ListenerReadsTheWholeFrameAndNothingIsSpooled) {
  std::optional<Endpoint> agent = loopback(GetParam(), 16);
  if (!agent) GTEST_SKIP() << "no loopback for this address family";
  register_agent_row("render-owl", agent->address, test::own_pid());
  const fs::path perch = owlery_ / "render-owl";
  fs::create_directories(perch);
  test::write_all(perch / ".has-messages", "as it was");

  // The kernel completes the handshake and buffers the small frame, so the
  // listener can accept after delivery has returned.
  deliver_message("render-owl", "ostrel-sync-prompt", "hello\nowl");
  EXPECT_EQ(accept_and_read_all(agent->fd.get()),
            be32(42) + "__REPLY_TO__:ostrel-sync-prompt\nhello\nowl\n");

  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  EXPECT_EQ(test::read_all(perch / ".has-messages"), "as it was");
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

INSTANTIATE_TEST_SUITE_P(Families, LiveDelivery, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_F(Delivery, EmptyFromIdSendsBodyAndLineFeedOnly) {
  Endpoint agent = listener();
  register_agent_row("render-owl", agent.address, test::own_pid());
  deliver_message("render-owl", "", "just the body");
  EXPECT_EQ(accept_and_read_all(agent.fd.get()), be32(14) + "just the body\n");
  EXPECT_FALSE(fs::exists(owlery_ / "render-owl"));
}

TEST_F(Delivery, LargeBodyArrivesWhole) {
  Endpoint agent = listener();
  register_agent_row("render-owl", agent.address, test::own_pid());
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  std::string got;
  std::thread reader([&] { got = accept_and_read_all(agent.fd.get()); });
  deliver_message("render-owl", "peer", body);
  reader.join();

  EXPECT_TRUE(got == be32(static_cast<std::uint32_t>(13 + 4 + 1 + body.size() + 1)) +
                         "__REPLY_TO__:peer\n" + body + "\n")
      << "received " << got.size() << " bytes";
  EXPECT_FALSE(fs::exists(owlery_ / "render-owl"));
}

TEST_F(Delivery, RefusedConnectionRemovesRowOnlyWhenProcessIsGone) {
  const struct {
    const char* what;
    long long pid;
    bool row_kept;
  } cases[] = {
      {"reaped child", reaped_child_pid(), false},
      {"this process", test::own_pid(), true},
      {"pid 0 names no single process", 0, false},
      {"pid out of range gives no pid to probe", -1, true},
  };
  Endpoint closed = refusing_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = std::string("owl-") + std::to_string(&c - cases);
    register_agent_row(target, closed.address, c.pid);

    deliver_message(target, "sender", "body of " + target);

    Rows rows = test::query_sql(registry(), "SELECT id FROM agents WHERE id = '" + target + "'");
    EXPECT_EQ(rows.size(), c.row_kept ? 1u : 0u);
    EXPECT_EQ(spooled(owlery_ / target), (Rows{{"sender", "body of " + target}}));
  }
}

TEST_F(Delivery, PeerResettingTheConnectionSpoolsAndDoesNotKill) {
  // SIGPIPE at its default action, so that a write raising it would end
  // this test.
  ASSERT_TRUE(sigpipe_at_default());
  Endpoint agent = listener(16, 4096);
  register_agent_row("render-owl", agent.address, test::own_pid());
  // Far more than the socket buffers hold, so the frame cannot be written
  // whole before the reset arrives.
  const std::string body(32 << 20, 'r');

  std::thread resetter([&] { reset_connection(Fd(accept_socket(agent.fd.get()))); });
  deliver_message("render-owl", "sender", body);
  resetter.join();

  Rows rows = spooled(owlery_ / "render-owl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "sender");
  EXPECT_TRUE(rows[0][1] == body) << "spooled body of " << rows[0][1].size() << " bytes";
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

TEST_F(Delivery, UnparsableAddressSpoolsWithoutTouchingRegistry) {
  Endpoint agent = listener();
  const std::string port = agent.address.substr(agent.address.rfind(':') + 1);
  const std::string addresses[] = {"localhost:" + port, "example.com:1", "127.0.0.1", ""};
  for (const std::string& address : addresses) {
    SCOPED_TRACE("address \"" + address + "\"");
    const std::string target = "owl-" + std::to_string(&address - addresses);
    // A process that is gone: the row stays all the same, as no connection
    // was even tried.
    register_agent_row(target, address, reaped_child_pid());

    deliver_message(target, "sender", "b");

    EXPECT_EQ(test::query_sql(registry(), "SELECT id FROM agents WHERE id = '" + target + "'")
                  .size(),
              1u);
    EXPECT_EQ(spooled(owlery_ / target), (Rows{{"sender", "b"}}));
  }
  EXPECT_FALSE(has_pending_connection(agent.fd.get())) << "a host name must not be resolved";
}

TEST_F(Delivery, ConnectionNotMadeWithinTwoSecondsSpools) {
  // Backlog 0 and one connection waiting in it: the kernel drops further
  // handshakes, so the next connection hangs until delivery gives up.
  Endpoint agent = listener(0);
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  auto filler = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(filler));
  auto probe = tcp_connect(*address, std::chrono::milliseconds(200));
  if (probe) GTEST_SKIP() << "this kernel does not hold back connections to a full backlog";
  ASSERT_EQ(probe.error(), std::errc::timed_out) << probe.error().message();

  register_agent_row("render-owl", agent.address, test::own_pid());
  auto start = std::chrono::steady_clock::now();
  deliver_message("render-owl", "sender", "late");
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(spooled(owlery_ / "render-owl"), (Rows{{"sender", "late"}}));
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

TEST_F(Delivery, NestedTargetsAreSpooledUnderTheirParent) {
  const std::pair<const char*, fs::path> cases[] = {
      {"render-owl-w3", fs::path("render-owl") / "nested" / "render-owl-w3"},
      {"render-owl-ostrel", fs::path("render-owl") / "nested" / "render-owl-ostrel"},
  };
  for (const auto& [target, under_owlery] : cases) {
    SCOPED_TRACE(target);
    deliver_message(target, "sender", target);
    EXPECT_EQ(spooled(owlery_ / under_owlery), (Rows{{"sender", target}}));
    EXPECT_FALSE(fs::exists(owlery_ / target));
  }
}

TEST_F(Delivery, InvalidTargetIsDroppedAndCreatesNoPerch) {
  for (std::string_view target : {"a/b"sv, "..-w1"sv, ".."sv, "a\0b"sv, ""sv})
    deliver_message(target, "sender", "lost");

  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "owlery" || name.starts_with(".registry")) << entry.path();
  }
}

TEST_F(Delivery, OversizedPayloadIsNotSentAtAll) {
  HugeRegion region;
  if (!region.data()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Endpoint agent = listener();
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  {
    auto stream = tcp_connect(*address, std::chrono::seconds(5));
    ASSERT_TRUE(test::ok(stream));
    auto written =
        write_framed_message(**stream, "", std::string_view(region.data(), 0xFFFFFFFF));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::message_size);
  }
  EXPECT_EQ(accept_and_read_all(agent.fd.get()), "");
}

// ---------------------------------------------------------------------------
// The TCP client itself

#ifndef _WIN32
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
  Endpoint agent = listener();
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
#endif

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
  reset_connection(Fd(accept_socket(agent.fd.get())));
  // The first failing send reports the reset; the ones after it meet a
  // closed socket (EPIPE), which raises SIGPIPE unless the send asks not to.
  // Windows reports the reset on every send.
  const std::errc last = test::ON_WINDOWS ? std::errc::connection_reset : std::errc::broken_pipe;
  const std::string chunk(4096, 'c');
  std::error_code ec;
  for (int i = 0; i < 200 && ec != last; ++i) {
    auto sent = tcp_send(*stream, chunk.data(), chunk.size());
    if (sent)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    else
      ec = sent.error();
  }
  EXPECT_EQ(ec, last) << ec.message();
}

}  // namespace
}  // namespace qel
