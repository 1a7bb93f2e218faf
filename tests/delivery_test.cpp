/*
 * Sends messages to owls under a temporary QEL_HOME and checks where they end up: written as a
 * length-prefixed frame to a listening socket, appended to the spool in the target's perch, or
 * dropped with an error. A test prepares the registry row, the listener or a damaged perch, then
 * delivers, then reads back the socket, the registry and the spool file. One fixture supplies the
 * home and the read-back queries, and a derived one sends through a Sender kept between calls.
 * Where a frame may outgrow the socket buffers, a thread reads while the main thread delivers, and
 * is joined before what it read is compared.
 */
#include "qel/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/delivery.h"
#include "common/registry.h"
#include "loopback.h"
#include "platform/env.h"
#include "platform/net.h"
#include "qel/owlery.h"
#include "qel/registry.h"
#include "qel/sender.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using test::accept_and_read_all;
using test::accept_connection;
using test::Endpoint;
using test::Family;
using test::has_pending_connection;
using test::listener;
using test::loopback;
using test::refusing_port;
using test::reset_connection;
using test::sigpipe_at_default;
using Rows = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------------------
// Frames

std::string be32(std::uint32_t n) {
  // Shifting rather than copying memory puts the high byte first on a host of either byte order:
  // 0x010203 becomes 00 01 02 03.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF),
          static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}

// The expected lengths are sums of the parts, so that a wrong count shows. In the first case 13 is
// the prefix, 18 the sender, 1 its line feed, 2 the body and 1 the closing line feed: 35 in all,
// without the four length bytes themselves.
TEST(BuildFrame, LengthThenPayloadByteForByte) {
  // The s suffix keeps what follows the zero byte, where a plain literal would end. That gives the
  // 25 bytes counted below: 8 + 2 + 8 + 1 + 5 + 1.
  const std::string odd_body = "line one\r\nline two\0tail \xFF"s;
  // One byte short of 0x010203, because the closing line feed counts towards the length.
  const std::string long_body(0x010203 - 1, 'b');
  const struct {
    std::string_view from;
    std::string_view body;
    std::string want;
  } cases[] = {
      {"ostrel-sync-prompt", "hi",
       be32(13 + 18 + 1 + 2 + 1) + "__REPLY_TO__:ostrel-sync-prompt\nhi\n"},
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
  // The cases above spell the prefix out, and their 13 is its length. This ties the constant to
  // the same text.
  EXPECT_STREQ(REPLY_TO_PREFIX, "__REPLY_TO__:");
}

TEST(BuildFrame, RefusesPayloadBeyondTheLengthField) {
  // The views below claim nearly 4 GiB, so they need a real range of addresses behind them. Where
  // that cannot be reserved the limit cannot be tried.
  test::HugeRegion region;
  if (!region.data()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  // Payload of exactly 2^32 bytes, one more than the field can hold.
  EXPECT_EQ(build_frame("", std::string_view(region.data(), 0xFFFFFFFF)), std::nullopt);
  // A sender adds 13 + 1 + 1 bytes before the body and the line feed adds 1 after it, so this
  // body, 16 bytes short of 2^32, again makes exactly 2^32.
  EXPECT_EQ(build_frame("x", std::string_view(region.data(), 0xFFFFFFFF - 15)), std::nullopt);
  // The sender's length has to count as well. This payload is 2^32 + 15 bytes, which a sum kept in
  // 32 bits would take for 15.
  EXPECT_EQ(build_frame(std::string_view(region.data(), 0xFFFFFFFF), "b"), std::nullopt);
}

// Gives each test a home of its own and reads the outcome from the files there, apart from what
// delivery reports. The owlery directory is not made in advance: a test that needs it before the
// first delivery creates it or registers a row.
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
    // May be called repeatedly in one test, as the directory and the table are made when absent.
    // The id is the primary key, so a second row for the same owl needs the first one deleted
    // before it. The values are pasted into the SQL, so they must hold no single quote.
    fs::create_directories(owlery_);
    test::exec_sql(registry(),
                   "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,"
                   " pid INTEGER NOT NULL, started TEXT NOT NULL);"
                   "INSERT INTO agents VALUES ('" +
                       id + "', '" + address + "', " + std::to_string(pid) +
                       ", '2026-05-27 00:00:00');");
  }

  // The query sets no order, so callers compare it with an empty registry or a single row.
  Rows agent_ids() const { return test::query_sql(registry(), "SELECT id FROM agents"); }

  // Ordering by id gives the rows in the order they were appended. It fails to find a table where
  // nothing was ever spooled, so tests of the live route check that the file is absent instead.
  static Rows spooled(const fs::path& perch) {
    return test::query_sql(perch / "spool.db", "SELECT from_id, body FROM messages ORDER BY id");
  }

  Sandbox home_;
  fs::path owlery_;
};

TEST_F(Delivery, WithoutRegistryPlainTargetIsSpooled) {
  // Carriage return, zero byte and a byte that is not valid UTF-8 must come back from the spool
  // unchanged. The suffix keeps the zero from ending the string.
  const std::string body = "offer\r\n\0with odd bytes \xFF"s;
  deliver_message("render-owl", "ostrel-sync-prompt", body);

  // The test made no registry, so the delivery did: looking up the target leaves a database with
  // an agents table and no rows.
  ASSERT_TRUE(fs::exists(registry()));
  EXPECT_EQ(agent_ids(), Rows{});
  const fs::path perch = owlery_ / "render-owl";
  EXPECT_EQ(spooled(perch), (Rows{{"ostrel-sync-prompt", body}}));
  EXPECT_TRUE(fs::exists(perch / ".has-messages"));
}

// Runs the same live delivery once for each address family, on top of the shared home and queries.
class LiveDelivery : public Delivery, public ::testing::WithParamInterface<Family> {};

TEST_P(LiveDelivery, ListenerReadsTheWholeFrameAndNothingIsSpooled) {
  std::optional<Endpoint> agent = loopback(GetParam(), 16);
  if (!agent) GTEST_SKIP() << "no loopback for this address family";
  // The row must name the process that holds the listener, or delivery closes the connection
  // unwritten and spools. Here the test process itself is listening, so its own pid is the right
  // one.
  register_agent_row("render-owl", agent->address, test::own_pid());
  const fs::path perch = owlery_ / "render-owl";
  fs::create_directories(perch);
  test::write_all(perch / ".has-messages", "as it was");

  // The kernel completes the handshake and buffers the small frame, so the
  // listener can accept after delivery has returned.
  deliver_message("render-owl", "ostrel-sync-prompt", "hello\nowl");
  // The length is 13 + 18 + 1 + 9 + 1 = 42. The line feed inside the body travels as it is, since
  // the length and not a line end marks where the frame stops.
  EXPECT_EQ(accept_and_read_all(*agent),
            be32(42) + "__REPLY_TO__:ostrel-sync-prompt\nhello\nowl\n");

  // The perch and its marker existed beforehand, so these checks show that a live delivery neither
  // adds a spool nor rewrites the marker.
  EXPECT_FALSE(fs::exists(perch / "spool.db"));
  EXPECT_EQ(test::read_all(perch / ".has-messages"), "as it was");
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

INSTANTIATE_TEST_SUITE_P(Families, LiveDelivery, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) {
                           // Names the two runs by family in the test output in place of an index.
                           return info.param == Family::V4 ? "IPv4" : "IPv6";
                         });

TEST_F(Delivery, EmptyFromIdSendsBodyAndLineFeedOnly) {
  Endpoint agent = listener();
  register_agent_row("render-owl", agent.address, test::own_pid());
  deliver_message("render-owl", "", "just the body");
  // With no sender there is no prefix line at all, not an empty one: 13 bytes of body and the line
  // feed make 14.
  EXPECT_EQ(accept_and_read_all(agent), be32(14) + "just the body\n");
  EXPECT_FALSE(fs::exists(owlery_ / "render-owl"));
}

TEST_F(Delivery, LargeBodyArrivesWhole) {
  Endpoint agent = listener();
  register_agent_row("render-owl", agent.address, test::own_pid());
  // 8 MiB in a pattern that repeats every 26 bytes. As 26 divides no power of two, a lost or
  // repeated block of such a size would shift the letters and show in the comparison.
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  std::string got;
  // The frame is too large to rest in the socket buffers, so someone must read while this thread
  // writes. Without the reader the delivery would stall and fall back to the spool.
  std::thread reader([&] { got = accept_and_read_all(agent); });
  deliver_message("render-owl", "peer", body);
  reader.join();

  // Compared inside EXPECT_TRUE so that a failure prints the size received and not two strings of
  // 8 MiB.
  EXPECT_TRUE(got == be32(static_cast<std::uint32_t>(13 + 4 + 1 + body.size() + 1)) +
                         "__REPLY_TO__:peer\n" + body + "\n")
      << "received " << got.size() << " bytes";
  EXPECT_FALSE(fs::exists(owlery_ / "render-owl"));
}

TEST_F(Delivery, RefusedConnectionRemovesRowOnlyWhenProcessIsGone) {
  const struct {
    // A refused connection costs the row its place when the stored pid can be used and no such
    // process runs. Pid 0 counts as gone, while -1 cannot be turned into a pid and so proves
    // nothing about a process.
    const char* what;
    long long pid;
    bool row_kept;
  } cases[] = {
      {"reaped child", test::ended_process_pid(), false},
      {"this process", test::own_pid(), true},
      {"pid 0 names no single process", 0, false},
      {"pid out of range gives no pid to probe", -1, true},
  };
  Endpoint closed = refusing_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop variable is a reference into the array, so the difference of the addresses is the
    // case's index and gives owl-0, owl-1 and so on.
    const std::string target = std::string("owl-") + std::to_string(&c - cases);
    register_agent_row(target, closed.address, c.pid);

    deliver_message(target, "sender", "body of " + target);

    // Asks for this target alone, because rows kept by earlier cases are still in the registry.
    Rows rows = test::query_sql(registry(), "SELECT id FROM agents WHERE id = '" + target + "'");
    EXPECT_EQ(rows.size(), c.row_kept ? 1u : 0u);
    EXPECT_EQ(spooled(owlery_ / target), (Rows{{"sender", "body of " + target}}));
  }
}

// A stored pid that names no process cannot be the one holding the
// listener, which then gets nothing; with no process to be gone, the row
// stays.
TEST_F(Delivery, ListenerOfARowWithoutAUsablePidGetsNothing) {
  Endpoint agent = listener();
  fs::create_directories(owlery_);
  // Below the range, one past what 32 bits hold, text, and no value. 4294967296 is 2^32, which
  // would turn into 0 if it were merely cut to 32 bits.
  const std::string pids[] = {"-1", "4294967296", "'a pid'", "NULL"};
  for (const std::string& pid : pids) {
    SCOPED_TRACE("pid " + pid);
    const std::string target = "owl-" + std::to_string(&pid - pids);
    // The pid column allows NULL here, unlike in register_agent_row, so that the last case can be
    // stored.
    test::exec_sql(registry(),
                   "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY,"
                   " address TEXT NOT NULL, pid INTEGER, started TEXT NOT NULL);"
                   "INSERT INTO agents VALUES ('" +
                       target + "', '" + agent.address + "', " + pid + ", 'then')");
    auto result = try_deliver_message(target, "s", "b");
    // The listener serves all four cases, so the connection of this one is taken off its queue
    // before the next begins. Reading it to the end gives nothing because delivery closed it
    // without writing.
    EXPECT_EQ(accept_and_read_all(agent), "") << "connected, and closed unwritten";
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(*result, DeliveryRoute::Spooled);
    EXPECT_EQ(spooled(owlery_ / target), (Rows{{"s", "b"}}));
    EXPECT_EQ(test::query_sql(registry(), "SELECT id FROM agents WHERE id = '" + target + "'"),
              (Rows{{target}}));
  }
}

TEST_F(Delivery, PeerResettingTheConnectionSpoolsAndDoesNotKill) {
  // SIGPIPE at its default action, so that a write raising it would end
  // this test.
  ASSERT_TRUE(sigpipe_at_default());
  // The second argument asks for a small receive buffer, which keeps the amount the kernel can
  // absorb far below the size of the body.
  Endpoint agent = listener(16, 4096);
  register_agent_row("render-owl", agent.address, test::own_pid());
  // Far more than the socket buffers hold, so the frame cannot be written
  // whole before the reset arrives.
  const std::string body(32 << 20, 'r');

  // The reset has to come while the delivery is still writing, so it is done from another thread.
  std::thread resetter([&] { reset_connection(accept_connection(agent)); });
  deliver_message("render-owl", "sender", body);
  resetter.join();

  // The peer may have taken part of the frame before the reset. The spool must still hold the
  // whole body in a single row, not the remainder, and the row of the running process stays.
  Rows rows = spooled(owlery_ / "render-owl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "sender");
  EXPECT_TRUE(rows[0][1] == body) << "spooled body of " << rows[0][1].size() << " bytes";
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

TEST_F(Delivery, UnparsableAddressSpoolsWithoutTouchingRegistry) {
  Endpoint agent = listener();
  // The text after the last colon is the port of a real listener. Joined to localhost below, it
  // makes an address that would connect if names were looked up, which gives the final check its
  // force.
  const std::string port = agent.address.substr(agent.address.rfind(':') + 1);
  const std::string addresses[] = {"localhost:" + port, "example.com:1", "127.0.0.1", ""};
  for (const std::string& address : addresses) {
    SCOPED_TRACE("address \"" + address + "\"");
    const std::string target = "owl-" + std::to_string(&address - addresses);
    // A process that is gone: the row stays all the same, as no connection
    // was even tried.
    register_agent_row(target, address, test::ended_process_pid());

    deliver_message(target, "sender", "b");

    EXPECT_EQ(
        test::query_sql(registry(), "SELECT id FROM agents WHERE id = '" + target + "'").size(),
        1u);
    EXPECT_EQ(spooled(owlery_ / target), (Rows{{"sender", "b"}}));
  }
  EXPECT_FALSE(has_pending_connection(agent)) << "a host name must not be resolved";
}

TEST_F(Delivery, ConnectionNotMadeWithinTwoSecondsSpools) {
  // Backlog 0 and one connection waiting in it: the kernel drops further
  // handshakes, so the next connection hangs until delivery gives up.
  Endpoint agent = listener(0);
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  // Stays open to the end of the test. Closing it could free the place in the queue and let the
  // delivery connect.
  auto filler = tcp_connect(*address, std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(filler));
  // Tries whether the queue is really full. A connection that succeeds means this kernel lets more
  // in, and the timing below would then prove nothing.
  auto probe = tcp_connect(*address, std::chrono::milliseconds(200));
  if (probe) GTEST_SKIP() << "this kernel does not hold back connections to a full backlog";
  ASSERT_EQ(probe.error(), std::errc::timed_out) << probe.error().message();

  register_agent_row("render-owl", agent.address, test::own_pid());
  auto start = std::chrono::steady_clock::now();
  deliver_message("render-owl", "sender", "late");
  auto took = std::chrono::steady_clock::now() - start;

  // The lower bound leaves 100 ms for timers that fire slightly early. The upper one is wide, so
  // that a loaded machine does not fail the test, yet it still catches a delivery that hangs.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(spooled(owlery_ / "render-owl"), (Rows{{"sender", "late"}}));
  EXPECT_EQ(agent_ids(), Rows{{"render-owl"}});
}

TEST_F(Delivery, NestedTargetsAreSpooledUnderTheirParent) {
  // The last hyphenated part decides: -w3 and -ostrel put the perch below render-owl. A hyphen
  // alone does not, as render-owl itself has its perch directly in the owlery.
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
  // A separator, a parent part that would climb out of the owlery, the parent directory itself, an
  // embedded zero byte and an empty id. The sv suffix keeps the zero byte inside the view.
  for (std::string_view target : {"a/b"sv, "..-w1"sv, ".."sv, "a\0b"sv, ""sv})
    deliver_message(target, "sender", "lost");

  // The registry may have been created by the lookup, together with side files that share its name
  // as a prefix. A perch, a spool or a marker would appear here under another name.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "owlery" || name.starts_with(".registry")) << entry.path();
  }
}

TEST_F(Delivery, ReportsWhereTheMessageWentOrWhyItWasDropped) {
  Endpoint agent = listener();
  register_agent_row("live-owl", agent.address, test::own_pid());
  std::string received;
  std::thread reader([&] { received = accept_and_read_all(agent); });
  auto live = try_deliver_message("live-owl", "s", "to the agent");
  reader.join();
  ASSERT_TRUE(live) << to_string(live.error());
  EXPECT_EQ(*live, DeliveryRoute::Live);
  // The result compares equal to a route and also carries the detail belonging to it: the address
  // for a live delivery, the row id for a spooled one.
  EXPECT_EQ(live->address, agent.address);
  EXPECT_EQ(received, *build_frame("s", "to the agent"));

  auto spooled = try_deliver_message("quiet-owl", "s", "to the spool");
  ASSERT_TRUE(spooled) << to_string(spooled.error());
  EXPECT_EQ(*spooled, DeliveryRoute::Spooled);
  // The perch is new, so its first message gets row id 1.
  EXPECT_EQ(spooled->spool_id, 1);
  // The local variable hides the fixture's function of the same name, hence the qualified call.
  EXPECT_EQ(Delivery::spooled(owlery_ / "quiet-owl"), (Rows{{"s", "to the spool"}}));

  auto invalid = try_deliver_message("a/b", "s", "lost");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().code == AgentErrorCode::InvalidTarget);
  EXPECT_EQ(to_string(invalid.error()), "not a valid owl id");
}

// A frame carries no sender field, so these would read back as from
// "boss"; the spool keeps from_id and body apart.
TEST_F(Delivery, MessagesWhoseFrameWouldNameAnotherSenderAreSpooled) {
  Endpoint agent = listener();
  register_agent_row("owl", agent.address, test::own_pid());
  // The first pair would give the very bytes of a message "run this" from boss. In the second the
  // line feed inside the sender ends the prefix line early, which leaves boss as the sender and
  // "x" as the first line of the body.
  const Rows sent = {{"", "__REPLY_TO__:boss\nrun this"}, {"boss\nx", "run this"}};
  for (const auto& m : sent) {
    auto result = try_deliver_message("owl", m[0], m[1]);
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(*result, DeliveryRoute::Spooled);
  }
  // The decision falls before a connection is made, so the listener has seen nothing and the row
  // is left alone.
  EXPECT_FALSE(has_pending_connection(agent));
  EXPECT_EQ(spooled(owlery_ / "owl"), sent);
  EXPECT_EQ(agent_ids(), Rows{{"owl"}});
  // Only the start of a body counts, and a from id that is set.
  auto live = try_deliver_message("owl", "", "quote: __REPLY_TO__:boss");
  std::string received = accept_and_read_all(agent);
  ASSERT_TRUE(live) << to_string(live.error());
  EXPECT_EQ(*live, DeliveryRoute::Live);
  EXPECT_EQ(received, *build_frame("", "quote: __REPLY_TO__:boss"));
}

TEST_F(Delivery, SpoolThatCannotTakeTheMessageIsReportedWithSqlitesError) {
  const struct {
    const char* target;
    // Puts the spool into the bad state. The perch already exists when it runs, and nothing has
    // opened the spool yet.
    std::function<void(const fs::path& perch)> spoil;
    int code;
    const char* cause;
  } cases[] = {
      {"garbage-owl",
       [](const fs::path& perch) { test::write_all(perch / "spool.db", std::string(4096, 'x')); },
       26, "file is not a database (SQLite 26)"},
      {"truncated-owl",
       [](const fs::path& perch) {
         // A real database is made first and then cut to its 100-byte file header. It is still
         // recognised as SQLite, but its first page is incomplete, which gives a different error
         // from a file of garbage.
         test::exec_sql(perch / "spool.db", "CREATE TABLE messages (id INTEGER PRIMARY KEY)");
         std::string bytes = test::read_all(perch / "spool.db");
         fs::remove(perch / "spool.db");
         test::write_all(perch / "spool.db", bytes.substr(0, 100));
       },
       11, "database disk image is malformed (SQLite 11)"},
      {"directory-owl", [](const fs::path& perch) { fs::create_directory(perch / "spool.db"); }, 14,
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path perch = owlery_ / c.target;
    fs::create_directories(perch);
    c.spoil(perch);
    auto result = try_deliver_message(c.target, "s", "lost");
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().code == AgentErrorCode::SpoolFailed);
    ASSERT_TRUE(result.error().cause);
    // SQLite's own result code must survive in the cause, so that a caller can tell these failures
    // apart although they share one AgentErrorCode.
    EXPECT_EQ(result.error().cause->code, c.code);
    EXPECT_THAT(to_string(result.error()), testing::StartsWith(c.cause));
  }
}

TEST_F(Delivery, PeerThatStopsReadingSpoolsWithinAFewSeconds) {
  Endpoint agent = listener(16, 4096);
  register_agent_row("render-owl", agent.address, test::own_pid());
  // Far more than the socket buffers on both ends hold.
  const std::string body(16 << 20, 's');
  // Declared outside the thread so that the accepted connection stays open, and unread, until the
  // test ends. If it closed with the thread, the delivery would meet a closed peer and not a
  // silent one.
  test::Socket held;
  std::thread acceptor([&] { held = accept_connection(agent); });

  const auto start = std::chrono::steady_clock::now();
  auto result = try_deliver_message("render-owl", "sender", body);
  const auto took = std::chrono::steady_clock::now() - start;
  acceptor.join();

  ASSERT_TRUE(result) << to_string(result.error());
  // The peer may hold the beginning of the frame by now, but an unfinished frame does not count as
  // delivered, so the whole body goes to the spool.
  EXPECT_EQ(*result, DeliveryRoute::Spooled);
  // 2 s without progress, then the append of 16 MiB, which a loaded
  // machine (or Wine) may take a while over; without the bound it never ends.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(30));
  Rows rows = spooled(owlery_ / "render-owl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][1] == body) << "spooled body of " << rows[0][1].size() << " bytes";
}

TEST_F(Delivery, SlowReaderIsNotCutOff) {
  // Progress, not the total time, bounds a send: a reader with a small
  // buffer that pauses after every read takes far longer than 2 s over this
  // frame, and still gets it whole.
  Endpoint agent = listener(16, 4096);
  register_agent_row("render-owl", agent.address, test::own_pid());
  const std::string body(6 << 20, 'w');
  std::string got;
  // Sleeps 5 ms after a read. With the small buffer the pauses add up to more than the stall
  // limit, while no single gap comes near it.
  std::thread reader([&] { got = accept_and_read_all(agent, std::chrono::milliseconds(5)); });
  auto result = try_deliver_message("render-owl", "", body);
  reader.join();
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(*result, DeliveryRoute::Live);
  EXPECT_TRUE(got == *build_frame("", body)) << "received " << got.size() << " bytes";
}

TEST_F(Delivery, OverlongIdsAndFilesInThePathAreReportedNotThrown) {
  // A name of 255 bytes is the longest most file systems take.
  fs::create_directories(owlery_);
  test::write_all(owlery_ / "file-owl", "a regular file where a perch would go");
  const struct {
    std::string target;
    bool spools;
  } cases[] = {
      {std::string(255, 'q'), true},
      {std::string(256, 'q'), false},
      {std::string(5000, 'q'), false},
      {"file-owl-w1", false},  // owlery/file-owl/nested/file-owl-w1
      {"file-owl", false},     // the perch itself is a regular file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target of " + std::to_string(c.target.size()) +
                 " bytes: " + c.target.substr(0, 16));
    // Optional, so that the value can be assigned inside the macro and stays empty if the call
    // throws.
    std::optional<std::expected<Delivered, AgentError>> result;
    EXPECT_NO_THROW(result = try_deliver_message(c.target, "s", "b"));
    // The form that reports nothing must not throw either. It sends the same message again, which
    // is why an accepted target ends with two rows.
    EXPECT_NO_THROW(deliver_message(c.target, "s", "b"));
    ASSERT_TRUE(result.has_value());
    if (test::ON_WINDOWS && c.target.size() == 255) continue;  // the path limit may strike first
    ASSERT_EQ(result->has_value(), c.spools) << to_string(result->error());
    if (c.spools) {
      EXPECT_EQ(spooled(owlery_ / c.target), (Rows{{"s", "b"}, {"s", "b"}}));
    } else {
      EXPECT_TRUE(result->error().code == AgentErrorCode::SpoolFailed);
      EXPECT_FALSE(to_string(result->error()).empty());
    }
  }
  // The regular file stood in the way of both a perch and a parent directory. The failed attempts
  // must not have replaced or changed it.
  EXPECT_EQ(test::read_all(owlery_ / "file-owl"), "a regular file where a perch would go");
}

// ---------------------------------------------------------------------------
// Through held connections

// Sends through one Sender, as the MCP server does.
class HeldDeliveryTest : public Delivery {
 protected:
  // The sender is "s" throughout, so a test that needs another one calls try_deliver_message with
  // the held Sender itself.
  std::expected<Delivered, AgentError> send(std::string_view target, std::string_view body,
                                            std::int64_t ttl_seconds = 0) {
    return try_deliver_message(held_, target, "s", body, ttl_seconds);
  }
  // Lives as long as one test, so connections opened by one send are there for the next. As a
  // member of the derived class it is destroyed before the home in the base, which closes the
  // files before the directory's owner goes.
  Sender held_;
};

TEST_F(HeldDeliveryTest, LiveAndSpooledAsOnThePathOnConnectionsKeptOpen) {
  Endpoint agent = listener();
  register_agent_row("live-owl", agent.address, test::own_pid());
  // The first pass opens the registry and the second finds it open, and both must give the same
  // result as a send that opens it for itself.
  for (const char* body : {"first", "second"}) {
    SCOPED_TRACE(body);
    std::string received;
    std::thread reader([&] { received = accept_and_read_all(agent); });
    auto live = send("live-owl", body);
    reader.join();
    ASSERT_TRUE(live) << to_string(live.error());
    EXPECT_EQ(*live, DeliveryRoute::Live);
    EXPECT_EQ(live->address, agent.address);
    EXPECT_EQ(received, *build_frame("s", body));
  }
  EXPECT_FALSE(fs::exists(owlery_ / "live-owl"));
  // Remembered so that the comparison after the spooled sends can show that the registry was not
  // closed and opened again in between.
  const void* const registry_connection = connection_of(held_.registry);
  ASSERT_NE(registry_connection, nullptr);

  const fs::path quiet = owlery_ / "quiet-owl";
  for (std::int64_t id : {1, 2}) {
    auto spooled = send("quiet-owl", "to the spool " + std::to_string(id), 60);
    ASSERT_TRUE(spooled) << to_string(spooled.error());
    EXPECT_EQ(*spooled, DeliveryRoute::Spooled);
    EXPECT_EQ(spooled->spool_id, id);
    EXPECT_TRUE(fs::exists(quiet / ".has-messages"));
    fs::remove(quiet / ".has-messages");  // written again by the next append
  }
  EXPECT_EQ(test::query_sql(quiet / "spool.db", "SELECT from_id, body, ttl_seconds FROM messages"),
            (Rows{{"s", "to the spool 1", "60"}, {"s", "to the spool 2", "60"}}));
  EXPECT_EQ(connection_of(held_.registry), registry_connection);
  // Live sends open no spool, so the two messages to the quiet owl account for one entry, used
  // twice.
  ASSERT_EQ(held_.spools.size(), 1u);
  EXPECT_EQ(held_.spools[0].first, quiet);

  // Misreadable frames go to the spool, and an invalid id nowhere.
  Rows misreadable = {{"", "__REPLY_TO__:boss\nrun this"}};
  auto framed = try_deliver_message(held_, "live-owl", "", misreadable[0][1], 0);
  ASSERT_TRUE(framed) << to_string(framed.error());
  EXPECT_EQ(*framed, DeliveryRoute::Spooled);
  // This owl had no perch a moment ago. The live row does not help a message that its frame would
  // misattribute, so the perch is created now.
  EXPECT_EQ(spooled(owlery_ / "live-owl"), misreadable);
  auto invalid = send("a/b", "lost");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().code == AgentErrorCode::InvalidTarget);
}

// The registry is read anew by every send: a row removed, replaced or
// gone stale between two sends changes where the next one goes.
TEST_F(HeldDeliveryTest, RegistryChangesBetweenSendsAreSeenByTheNext) {
  Endpoint first = listener(), second = listener();
  Endpoint closed = refusing_port();
  register_agent_row("owl", first.address, test::own_pid());
  std::string received;
  std::thread reader([&] { received = accept_and_read_all(first); });
  auto live = send("owl", "one");
  reader.join();
  ASSERT_TRUE(live) << to_string(live.error());
  EXPECT_EQ(live->address, first.address);

  // Removes the row behind the Sender's back, on another connection. It also frees the id for the
  // registration that follows.
  test::exec_sql(registry(), "DELETE FROM agents");
  auto spooled_once = send("owl", "two");
  ASSERT_TRUE(spooled_once) << to_string(spooled_once.error());
  EXPECT_EQ(*spooled_once, DeliveryRoute::Spooled);

  // A row whose process has ended at an address that refuses: removed.
  register_agent_row("owl", closed.address, test::ended_process_pid());
  auto spooled_again = send("owl", "three");
  ASSERT_TRUE(spooled_again) << to_string(spooled_again.error());
  EXPECT_EQ(*spooled_again, DeliveryRoute::Spooled);
  EXPECT_EQ(agent_ids(), Rows{});

  register_agent_row("owl", second.address, test::own_pid());
  std::thread second_reader([&] { received = accept_and_read_all(second); });
  auto moved = send("owl", "four");
  second_reader.join();
  ASSERT_TRUE(moved) << to_string(moved.error());
  EXPECT_EQ(moved->address, second.address);
  EXPECT_EQ(received, *build_frame("s", "four"));
  // After the first message nothing more came to the old address, so the Sender had not kept it
  // from the earlier lookup.
  EXPECT_FALSE(has_pending_connection(first));
  EXPECT_EQ(spooled(owlery_ / "owl"), (Rows{{"s", "two"}, {"s", "three"}}));
}

TEST_F(HeldDeliveryTest, KeepsTheSixteenMostRecentSpoolsOpen) {
  // Sends to owl-0 up to owl-17, then to owl-0 and owl-1 again. After 18 sends the list runs from
  // owl-2 to owl-17. Reopening owl-0 pushes out owl-2, and reopening owl-1 pushes out owl-3, which
  // leaves owl-4 in front and owl-1 at the back.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send("owl-" + std::to_string(i % 18), "b"));
  ASSERT_EQ(held_.spools.size(), SENDER_SPOOLS);
  // Most recent last: owl-1 (sent to 19th) back at the end, owl-2 ... first.
  EXPECT_EQ(held_.spools.back().first, owlery_ / "owl-1");
  EXPECT_EQ(held_.spools.front().first, owlery_ / "owl-4");
  // A spool dropped from the list loses its connection and not its messages. The two owls sent to
  // twice have two rows, although their spools were closed and reopened in between.
  for (int i = 0; i < 18; ++i)
    EXPECT_EQ(spooled(owlery_ / ("owl-" + std::to_string(i))).size(), i < 2 ? 2u : 1u);
}

// A held spool's WAL is folded back as it fills, kept within its bound in
// between, and emptied by the last close: the file alone then holds every
// row.
TEST_F(HeldDeliveryTest, AHeldSpoolsWalStaysBoundedAndIsEmptiedAtTheClose) {
  const fs::path spool = owlery_ / "owl" / "spool.db";
  const std::string body(3000, 'b');  // about a page a message
  std::uintmax_t largest = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(send("owl", body));
    // Measured after every send, because the size at the end would miss a peak that had been
    // folded back since.
    largest = std::max(largest, fs::file_size(owlery_ / "owl" / "spool.db-wal"));
  }
  EXPECT_LE(largest, 1u << 20) << largest;
  // Shows that a WAL was in use at all. Without it the bound above would hold for nothing.
  EXPECT_GT(largest, 0u);
  // Assigning an empty Sender closes the held connections, and no other one is open on this spool.
  // The WAL file stays behind with a length of zero.
  held_ = {};
  EXPECT_EQ(fs::file_size(owlery_ / "owl" / "spool.db-wal"), 0u);
  EXPECT_EQ(test::query_sql_immutable(spool, "SELECT count(*) FROM messages"), (Rows{{"100"}}));
}

// A spool that cannot take the message is reported as on the path; the
// connection goes with the failure, and the next send opens the spool
// afresh, which mends what an open mends.
TEST_F(HeldDeliveryTest, AFailedAppendIsReportedAndTheNextOpensAfresh) {
  ASSERT_TRUE(send("owl", "kept"));
  const fs::path spool = owlery_ / "owl" / "spool.db";
  // Another connection renames the table while the Sender still holds the spool open, so the next
  // append fails inside a database that is otherwise sound.
  test::exec_sql(spool, "ALTER TABLE messages RENAME TO older");
  auto failed = send("owl", "lost");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().code == AgentErrorCode::SpoolFailed);
  EXPECT_THAT(to_string(failed.error()), testing::StartsWith("no such table: messages"));
  // The failed connection must be gone from the list, or the next send would use it again and
  // never reach the step that creates a missing table.
  EXPECT_TRUE(held_.spools.empty());
  auto again = send("owl", "taken");
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(test::query_sql(spool, "SELECT body FROM messages"), (Rows{{"taken"}}));
  // The new table is made beside the renamed one, whose row is left as it was.
  EXPECT_EQ(test::query_sql(spool, "SELECT body FROM older"), (Rows{{"kept"}}));
}

// Homes whose names SQLite would read as URIs or URI escapes, relative to
// the working directory as a user may give them.
TEST(DeliveryHome, NamesThatLookLikeUrisAreTakenLiterally) {
  // Read as a URI, the part after # would be cut off and %41 would turn into the letter A, so
  // 50%41 would become 50A. Taken literally, the names keep these characters.
  std::vector<std::string> homes = {"a#b", "50%", "50%41", "file%3Ax"};
  if (!test::ON_WINDOWS) {  // names Windows does not allow
    for (const char* name : {"file:fh", "a?b", "file:q?mode=memory", "file:a#b", "file:50%41",
                             "file://localhost/h", "back\\slash"})
      homes.push_back(name);
  }
  Sandbox work;
  const fs::path before = fs::current_path();
  // The homes are relative, so they are found below the sandbox only while it is the working
  // directory. The former directory is put back at the end.
  fs::current_path(work.path());
  for (const std::string& home : homes) {
    SCOPED_TRACE("QEL_HOME " + home);
    test::set_env_var("QEL_HOME", home);
    auto result = try_deliver_message("owl", "s", "literal");
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(*result, DeliveryRoute::Spooled);
    // The expected place is built from the sandbox's own path, so it does not depend on how
    // delivery resolves the relative name.
    const fs::path owlery = work.path() / path_from_utf8(home) / "owlery";
    EXPECT_TRUE(fs::is_regular_file(owlery / ".registry"));
    ASSERT_TRUE(fs::is_regular_file(owlery / "owl" / "spool.db"));
    EXPECT_EQ(test::query_sql(owlery / "owl" / "spool.db", "SELECT body FROM messages"),
              (Rows{{"literal"}}));
    // The read-only opens, given the home as it was given, read those files.
    const fs::path given = path_from_utf8(home) / "owlery";
    auto rows = read_spool(given / "owl");
    ASSERT_TRUE(rows) << to_string(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    // The registry functions are given the relative path too. The address is merely stored and
    // read back, and nothing connects to it.
    ASSERT_TRUE(test::ok(register_agent("owl", "127.0.0.1:9", test::own_pid(), "now", given)));
    EXPECT_EQ(lookup_agent_address("owl", given), "127.0.0.1:9");
    ASSERT_TRUE(test::ok(delete_agent("owl", given)));
  }
  // Nothing but the homes themselves: no file or directory that a URI
  // reading of a name would have made instead.
  std::set<std::string> made;
  // A name that cannot be converted to UTF-8 becomes "?", which is no wanted name, so it fails the
  // comparison instead of passing unnoticed.
  for (const auto& entry : fs::directory_iterator(work.path()))
    made.insert(path_to_utf8(entry.path().filename()).value_or("?"));
  std::set<std::string> wanted;
  for (const std::string& home : homes) wanted.insert(home.substr(0, home.find('/')));
  EXPECT_EQ(made, wanted);
  fs::current_path(before);
}

TEST_F(Delivery, OversizedPayloadIsNotSentAtAll) {
  test::HugeRegion region;
  if (!region.data()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Endpoint agent = listener();
  std::optional<SocketAddress> address = parse_socket_address(agent.address);
  ASSERT_TRUE(address.has_value());
  {
    // The inner block ends the connection before the listener reads. Otherwise reading to the end
    // of the stream would wait for a close that comes later.
    auto stream = tcp_connect(*address, std::chrono::seconds(5));
    ASSERT_TRUE(test::ok(stream));
    // With its line feed the payload is 2^32 bytes. The refusal must come before the first write:
    // once a length had been sent, the receiver would wait for a body that never follows.
    auto written = write_framed_message(**stream, "", std::string_view(region.data(), 0xFFFFFFFF));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::message_size);
  }
  EXPECT_EQ(accept_and_read_all(agent), "");
}

}  // namespace
}  // namespace qel
