/*
 * Tests reading and writing the "sync" record in settings.json, a document that other features
 * share. Loading is strict and falls back to the default record; saving replaces the sync member,
 * rewrites the remaining members in a fixed layout and keeps them in order. Many checks compare
 * whole files byte for byte, so default_sync() and kDefaultDocument define the expected layout for
 * the tests after them. The later tests cover number formatting, text that is not UTF-8, symbolic
 * links, permission bits and two processes saving at once. Failed saves are also checked for what
 * they leave on disk.
 */
#include "qel/settings.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel/error.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// Each test gets a qel home of its own.
class SettingsTest : public ::testing::Test {
 protected:
  // The home is passed through the environment variable, as load and save take no path. A test
  // that wants another home sets the variable again.
  void SetUp() override { test::set_env_var("QEL_HOME", home_.path().string()); }
  fs::path file() const { return home_.path() / "settings.json"; }
  Sandbox home_;
};

SyncSettings with_state(SyncState state) {
  SyncSettings record;
  record.state = state;
  return record;
}

// A record with every member set, text that needs escaping included.
SyncSettings full_record() {
  // The counter is at the largest 32-bit value. The failure reason holds a NUL, so its length of
  // 33 bytes has to be given; built from the bare literal, the text would end after "nul ".
  SyncSettings r;
  r.state = SyncState::Failing;
  r.remote_url = "https://github.com/u/qel-agent-storage.git";
  r.last_prompted_ts = "2024-05-01T10:00:00Z";
  r.remind_after_ts = "2024-05-02T10:00:00Z";
  r.acked_ts = "2024-05-01T10:05:00Z";
  r.consecutive_failures = 4294967295u;
  r.recovered_aborts = 7;
  r.last_failure_ts = "2024-05-03T00:00:00Z";
  r.last_failure_reason = std::string("quote \" back \\ tab \t nul \0 end \xC3\xA9", 33);
  r.next_retry_after_ts = "";
  return r;
}

// The "sync" member as a save writes a record whose members are all at their
// defaults but `state`, at the top level of the document.
std::string default_sync(const std::string& state) {
  // The result has neither a trailing comma nor a newline, so callers can join it with other
  // members. Member order, the two-space indentation and the explicit nulls are all part of what
  // the tests fix.
  return "  \"sync\": {\n"
         "    \"state\": \"" +
         state +
         "\",\n"
         "    \"remote_url\": null,\n"
         "    \"last_prompted_ts\": null,\n"
         "    \"remind_after_ts\": null,\n"
         "    \"acked_ts\": null,\n"
         "    \"consecutive_failures\": 0,\n"
         "    \"recovered_aborts\": 0,\n"
         "    \"last_failure_ts\": null,\n"
         "    \"last_failure_reason\": null,\n"
         "    \"next_retry_after_ts\": null\n"
         "  }";
}

// What a save of the default record writes when there is no earlier document to merge with. The
// file ends at the brace, without a final newline.
const std::string kDefaultDocument = "{\n" + default_sync("unset") + "\n}";

// Both directions are checked for each state, as the names are the stored form. Parsing takes no
// other case, no underscore for the hyphen and no surrounding space.
TEST(SyncStateNames, RoundTripAndExactMatch) {
  const std::pair<SyncState, const char*> names[] = {
      {SyncState::Unset, "unset"},       {SyncState::Enabled, "enabled"},
      {SyncState::Declined, "declined"}, {SyncState::RemindLater, "remind-later"},
      {SyncState::Failing, "failing"},
  };
  for (const auto& [state, name] : names) {
    EXPECT_EQ(sync_state_name(state), name);
    EXPECT_EQ(parse_sync_state(name), state) << name;
  }
  for (const char* bad :
       {"", "Unset", "ENABLED", "remind_later", "remind-Later", " failing", "declined "}) {
    EXPECT_EQ(parse_sync_state(bad), std::nullopt) << bad;
  }
  // The view is six bytes long and includes the NUL. A comparison that stopped at the NUL would
  // wrongly accept it as "unset".
  EXPECT_EQ(parse_sync_state(std::string_view("unset\0", 6)), std::nullopt);
}

struct LoadCase {
  const char* name;
  std::string document;
  SyncSettings expected;
};

SyncSettings enabled_with_failures(std::uint32_t n) {
  SyncSettings r = with_state(SyncState::Enabled);
  r.consecutive_failures = n;
  return r;
}

std::string nested_arrays(std::size_t depth) {
  // A depth of 2 gives "[[]]". The tests use 500 as a depth that is accepted and 600 or more as
  // one that is not.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each document is either read in full or replaced by the default record; one bad member does not
// leave the others in force. Missing members take their defaults, and unknown ones inside sync are
// ignored.
TEST_F(SettingsTest, LoadTable) {
  const SyncSettings unset;
  const SyncSettings enabled = with_state(SyncState::Enabled);
  const SyncSettings declined = with_state(SyncState::Declined);
  SyncSettings declined_url = declined;
  declined_url.remote_url = "u";
  SyncSettings odd_remind = with_state(SyncState::RemindLater);
  odd_remind.remind_after_ts = "next tuesday, maybe";
  SyncSettings escaped_reason = enabled;
  escaped_reason.last_failure_reason = "\xC3\xA9/\n";
  SyncSettings aborts = enabled;
  aborts.recovered_aborts = 4294967295u;

  // Documents with a NUL are given with their length: the JSON text is 29 bytes, so 30 includes
  // the NUL after it. In the array form the values go by position, in the order in which a save
  // writes the members; the 3 in the array of ten is sixth and so is consecutive_failures. Where a
  // name is repeated only the last value counts, so a bogus state followed by a good one is
  // accepted.
  const LoadCase cases[] = {
      // The text itself.
      {"empty file", "", unset},
      {"whitespace only", " \n", unset},
      {"plain", R"({"sync":{"state":"enabled"}})", enabled},
      {"white space around", " \t\r\n{\"sync\" : {\"state\" : \"enabled\"}} \t\r\n", enabled},
      {"byte-order mark", "\xEF\xBB\xBF{\"sync\":{\"state\":\"enabled\"}}", unset},
      {"trailing comma in sync", R"({"sync":{"state":"enabled",}})", unset},
      {"trailing comma at top", R"({"sync":{"state":"enabled"},})", unset},
      {"line comment", "{\"sync\":{\"state\":\"enabled\"}} // note", unset},
      {"block comment", "/* note */{\"sync\":{\"state\":\"enabled\"}}", unset},
      {"text after the value", R"({"sync":{"state":"enabled"}} x)", unset},
      {"second value", R"({"sync":{"state":"enabled"}} {})", unset},
      {"form feed is no white space", "{\"sync\":{\"state\":\"enabled\"}}\f", unset},
      {"NUL after the value", std::string("{\"sync\":{\"state\":\"declined\"}}\0", 30), unset},
      {"NUL, then text", std::string("{\"sync\":{\"state\":\"declined\"}}\0 x}", 33), unset},
      {"NUL in white space", std::string("{\"sync\":{\"state\":\"declined\"}} \0 ", 32), unset},
      {"invalid UTF-8 in another member", "{\"sync\":{\"state\":\"enabled\"},\"x\":\"\xFF\"}",
       unset},
      {"overlong UTF-8", "{\"sync\":{\"state\":\"enabled\"},\"x\":\"\xC0\xAF\"}", unset},
      {"escaped lone surrogate", R"({"sync":{"state":"enabled"},"x":"\ud800"})", unset},
      {"nesting too deep elsewhere",
       R"({"sync":{"state":"enabled"},"x":)" + nested_arrays(100000) + "}", unset},
      {"deep nesting within bounds",
       R"({"sync":{"state":"enabled"},"x":)" + nested_arrays(500) + "}", enabled},
      // The top level.
      {"top-level array", R"([{"sync":{"state":"enabled"}}])", unset},
      {"top-level string", R"("enabled")", unset},
      {"no sync member", R"({"other":{"state":"enabled"}})", unset},
      {"sync in other case", R"({"Sync":{"state":"enabled"}})", unset},
      // The sync value.
      {"sync null", R"({"sync":null})", unset},
      {"sync true", R"({"sync":true})", unset},
      {"sync number", R"({"sync":1})", unset},
      {"sync string", R"({"sync":"enabled"})", unset},
      {"empty sync object", R"({"sync":{}})", unset},
      {"extra member ignored", R"({"sync":{"state":"enabled","extra":[1,{"a":2}]}})", enabled},
      {"member names match by case", R"({"sync":{"State":"enabled"}})", unset},
      {"array with state only", R"({"sync":["declined"]})", declined},
      {"array with two values", R"({"sync":["declined","u"]})", declined_url},
      {"empty array", R"({"sync":[]})", unset},
      {"array of ten", R"({"sync":["enabled",null,null,null,null,3,0,null,null,null]})",
       enabled_with_failures(3)},
      {"array of eleven", R"({"sync":["enabled",null,null,null,null,0,0,null,null,null,null]})",
       unset},
      {"array with bad counter", R"({"sync":["enabled",null,null,null,null,-1]})", unset},
      {"array with bad text", R"({"sync":["declined",5]})", unset},
      {"array with object state", R"({"sync":[{"declined":null}]})", declined},
      // state.
      {"state remind-later", R"({"sync":{"state":"remind-later"}})",
       with_state(SyncState::RemindLater)},
      {"state failing", R"({"sync":{"state":"failing"}})", with_state(SyncState::Failing)},
      {"state unset", R"({"sync":{"state":"unset","remote_url":"u"}})",
       [] {
         // The URL is what makes this case meaningful: with the state alone, a record read as
         // unset could not be told from the fallback.
         SyncSettings r;
         r.remote_url = "u";
         return r;
       }()},
      {"state capitalised", R"({"sync":{"state":"Enabled"}})", unset},
      {"state upper case", R"({"sync":{"state":"DECLINED"}})", unset},
      {"state with underscore", R"({"sync":{"state":"remind_later"}})", unset},
      {"state with space", R"({"sync":{"state":"enabled "}})", unset},
      {"state null", R"({"sync":{"state":null}})", unset},
      {"state number", R"({"sync":{"state":1}})", unset},
      {"state one-member object", R"({"sync":{"state":{"declined":null}}})", declined},
      {"state object empty", R"({"sync":{"state":{}}})", unset},
      {"state object two members", R"({"sync":{"state":{"declined":null,"enabled":null}}})", unset},
      {"state object value not null", R"({"sync":{"state":{"declined":{}}}})", unset},
      {"state object value false", R"({"sync":{"state":{"declined":false}}})", unset},
      {"state object bad name", R"({"sync":{"state":{"Declined":null}}})", unset},
      {"state array", R"({"sync":{"state":["declined"]}})", unset},
      // Counters.
      {"counter 0", R"({"sync":{"state":"enabled","consecutive_failures":0}})",
       enabled_with_failures(0)},
      {"counter max", R"({"sync":{"state":"enabled","consecutive_failures":4294967295}})",
       enabled_with_failures(4294967295u)},
      {"aborts max", R"({"sync":{"state":"enabled","recovered_aborts":4294967295}})", aborts},
      {"counter -1", R"({"sync":{"state":"enabled","consecutive_failures":-1}})", unset},
      {"counter -0", R"({"sync":{"state":"enabled","consecutive_failures":-0}})", unset},
      {"counter too big", R"({"sync":{"state":"enabled","consecutive_failures":4294967296}})",
       unset},
      {"counter beyond 64 bits",
       R"({"sync":{"state":"enabled","consecutive_failures":18446744073709551616}})", unset},
      {"counter 1.0", R"({"sync":{"state":"enabled","consecutive_failures":1.0}})", unset},
      {"counter 1e2", R"({"sync":{"state":"enabled","consecutive_failures":1e2}})", unset},
      {"counter 1E0", R"({"sync":{"state":"enabled","recovered_aborts":1E0}})", unset},
      {"counter null", R"({"sync":{"state":"enabled","consecutive_failures":null}})", unset},
      {"counter string", R"({"sync":{"state":"enabled","consecutive_failures":"3"}})", unset},
      {"counter true", R"({"sync":{"state":"enabled","recovered_aborts":true}})", unset},
      {"counter leading zero", R"({"sync":{"state":"enabled","recovered_aborts":01}})", unset},
      // Optional text.
      {"timestamp not parsed",
       R"({"sync":{"state":"remind-later","remind_after_ts":"next tuesday, maybe"}})", odd_remind},
      {"text with escapes", R"({"sync":{"state":"enabled","last_failure_reason":"\u00e9\/\n"}})",
       escaped_reason},
      {"text null", R"({"sync":{"state":"enabled","remote_url":null}})", enabled},
      {"text number", R"({"sync":{"state":"enabled","remote_url":5}})", unset},
      {"text object", R"({"sync":{"state":"enabled","acked_ts":{}}})", unset},
      {"text false", R"({"sync":{"state":"enabled","next_retry_after_ts":false}})", unset},
      // A repeated name keeps the later value.
      {"sync twice", R"({"sync":{"state":"declined"},"sync":{"state":"enabled"}})", enabled},
      {"sync twice, later null", R"({"sync":{"state":"enabled"},"sync":null})", unset},
      {"state twice", R"({"sync":{"state":"enabled","state":"declined"}})", declined},
      {"bad value overwritten", R"({"sync":{"state":"bogus","state":"enabled"}})", enabled},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file(), c.document);
    // Each document goes through the file and through the parser directly, and both must agree.
    // The parser reports a fallback as nullopt, which value_or turns into the default record that
    // loading gives.
    EXPECT_EQ(load_sync_settings(), c.expected);
    EXPECT_EQ(parse_sync_document(c.document).value_or(SyncSettings{}), c.expected);
  }
}

TEST_F(SettingsTest, LoadOfAFullRecordKeepsEveryMember) {
  write_all(file(), R"({"sync":{
    "next_retry_after_ts": "", "state": "failing",
    "remote_url": "https://github.com/u/qel-agent-storage.git",
    "last_prompted_ts": "2024-05-01T10:00:00Z", "remind_after_ts": "2024-05-02T10:00:00Z",
    "acked_ts": "2024-05-01T10:05:00Z", "consecutive_failures": 4294967295,
    "recovered_aborts": 7, "last_failure_ts": "2024-05-03T00:00:00Z",
    "last_failure_reason": "quote \" back \\ tab \t nul \u0000 end \u00e9"}})");
  EXPECT_EQ(load_sync_settings(), full_record());
}

// Loading gives the same default record in all four cases; only the parser tells them apart. An
// empty sync object is a record with every member at its default, while a null or absent sync is
// no record.
TEST_F(SettingsTest, ParseDocumentTellsFallbackFromARecord) {
  EXPECT_EQ(parse_sync_document(R"({"sync":{}})"), SyncSettings{});
  EXPECT_EQ(parse_sync_document(R"({"sync":null})"), std::nullopt);
  EXPECT_EQ(parse_sync_document(R"({})"), std::nullopt);
  EXPECT_EQ(parse_sync_document(""), std::nullopt);
}

// Loading must not write: a missing file is still missing afterwards.
TEST_F(SettingsTest, LoadWithoutAFileGivesTheDefault) {
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(fs::exists(file()));
}

// Loading treats the directory like a missing document, but saving has to report it. The error
// names settings.json, and the directory stays in place and empty.
TEST_F(SettingsTest, DirectoryInPlaceOfTheFile) {
  fs::create_directory(file());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  std::expected<void, IoError> saved = save_sync_settings(with_state(SyncState::Enabled));
  ASSERT_FALSE(saved.has_value());
  const IoError& err = saved.error();
  // illegal_byte_sequence is how a save reports text in the record that is not UTF-8. A file
  // system failure must not be confused with it.
  EXPECT_NE(err.code, std::errc::illegal_byte_sequence);
  EXPECT_NE(err.context.find("settings.json"), std::string::npos) << err.context;
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(fs::is_empty(file()));
  // The empty braces are the end iterator, so this lists the home. Anything besides settings.json
  // would be a leftover of the failed save.
  std::vector<fs::path> entries(fs::directory_iterator(home_.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "temporary file left behind";
}

TEST_F(SettingsTest, UnreadableFileLoadsAsDefault) {
  write_all(file(), R"({"sync":{"state":"enabled"}})");
  fs::permissions(file(), fs::perms::none);
  if (std::ifstream(file())) {  // privileged runners, and Windows, read anyway
    GTEST_SKIP() << "permission bits are not enforced for this user";
  }
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

#ifndef _WIN32
TEST_F(SettingsTest, FifoInPlaceOfTheFileLoadsAsDefaultAndIsReplacedBySave) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the load runs on a
  // thread of its own and gets ten seconds to return.
  auto load = std::async(std::launch::async, [] { return load_sync_settings(); });
  // The future comes from std::async, so its destructor waits for the load to finish. Leaving the
  // test with the reader still blocked would hang there, hence the writer that is opened and
  // closed before FAIL().
  if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck reader go, or the test would never end.
    ::close(::open(file().c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "loading waited for a writer";
  }
  EXPECT_EQ(load.get(), SyncSettings{});

  // The save puts a regular file where the FIFO was instead of writing into it.
  ASSERT_TRUE(test::ok(save_sync_settings(with_state(SyncState::Declined))));
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(read_all(file()), "{\n" + default_sync("declined") + "\n}");
  EXPECT_FALSE(fs::exists(home_.path() / "settings.json.unreadable")) << "a FIFO has no bytes";
}
#endif

// A save can merge only into a JSON object. Any other document that has bytes is copied aside
// before it is replaced, even one that is just white space. An object is merged, whatever its sync
// member holds, and an empty file has nothing worth copying, so neither makes a copy.
TEST_F(SettingsTest, SaveKeepsADocumentItCannotReadBesideTheNewOne) {
  const fs::path kept = home_.path() / "settings.json.unreadable";
  const struct {
    const char* name;
    std::string existing;
    bool keeps;
  } cases[] = {
      {"trailing comma", "{\"theme\": \"dark\",\n \"editor\": {\"tabs\": 2},}", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\": \"dark\"}", true},
      {"invalid UTF-8 in another member", "{\"theme\": \"d\xFFrk\"}", true},
      {"nesting too deep", "{\"a\":" + nested_arrays(600) + "}", true},
      {"top-level array", "[1]", true},
      {"white space only", " \n", true},
      {"empty file", "", false},
      {"an object", "{\"theme\": \"dark\"}", false},
      {"an object with a broken sync", "{\"sync\": 5}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy of the case before; without this the cases that expect none would find the
    // old one.
    fs::remove(kept);
    write_all(file(), c.existing);
    ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
    if (c.keeps) {
      EXPECT_EQ(read_all(file()), kDefaultDocument);
      EXPECT_EQ(read_all(kept), c.existing);
    } else {
      EXPECT_FALSE(fs::exists(kept));
    }
  }

  // A later unreadable document replaces the copy; a readable one leaves it.
  write_all(kept, "an older copy");
  // The first save below replaces the older copy with these three bytes. It also leaves a readable
  // settings.json behind, so the second save has nothing to set aside and the copy stays as it is.
  write_all(file(), "{,}");
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  EXPECT_EQ(read_all(kept), "{,}");
  ASSERT_TRUE(test::ok(save_sync_settings(with_state(SyncState::Enabled))));
  EXPECT_EQ(read_all(kept), "{,}");
  EXPECT_EQ(read_all(file()), "{\n" + default_sync("enabled") + "\n}");
}

// A directory blocks the name of the copy. The copy comes before the replacement, so when it fails
// the save stops with an error naming the copy's path, and the document keeps its original bytes.
TEST_F(SettingsTest, SaveThatCannotKeepTheUnreadableDocumentWritesNothing) {
  const std::string existing = R"({"theme": "dark",})";
  write_all(file(), existing);
  fs::create_directory(home_.path() / "settings.json.unreadable");
  std::expected<void, IoError> saved = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().context.find("settings.json.unreadable"), std::string::npos)
      << saved.error().context;
  EXPECT_EQ(read_all(file()), existing);
}

// The home would lie below a regular file, so it cannot be created. Both calls throw here; a save
// does not report this through its expected result as it does other failures.
TEST_F(SettingsTest, UnresolvableHomeIsFatal) {
  write_all(home_.path() / "plain", "x");
  test::set_env_var("QEL_HOME", (home_.path() / "plain" / "home").string());
  EXPECT_THROW(load_sync_settings(), FatalError);
  EXPECT_THROW((void)save_sync_settings(SyncSettings{}), FatalError);
}

// The variable changes between calls in one process, so a home remembered from the first call
// would be caught here: the second save would land in the first home, whose document must stay as
// it was.
TEST_F(SettingsTest, HomeIsResolvedOnEveryCall) {
  fs::path second = home_.path() / "a" / "b" / "second";
  ASSERT_TRUE(test::ok(save_sync_settings(with_state(SyncState::Declined))));
  test::set_env_var("QEL_HOME", second.string());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});  // creates the missing home
  EXPECT_TRUE(fs::is_directory(second));
  ASSERT_TRUE(test::ok(save_sync_settings(with_state(SyncState::Enabled))));
  EXPECT_EQ(read_all(second / "settings.json"), "{\n" + default_sync("enabled") + "\n}");
  EXPECT_EQ(read_all(file()), "{\n" + default_sync("declined") + "\n}");
}

struct SaveCase {
  const char* name;
  std::optional<std::string> existing;  // nullopt: no file
  std::string expected;
};

TEST_F(SettingsTest, SaveGoldenDocuments) {
  const std::string sync = default_sync("unset");
  // The sync member keeps its position and is replaced as a whole, so an unknown member inside it,
  // such as "extra", is dropped. A new one is appended last. A repeated key stays at its first
  // position with its last value. 18446744073709551616 is one more than 64 bits can hold, so it
  // becomes a double and is written as 18446744073709552000.0. The integer -0 loses its sign,
  // while -0.0 keeps it.
  const SaveCase cases[] = {
      {"no file", std::nullopt, kDefaultDocument},
      {"empty file", "", kDefaultDocument},
      {"garbage", "not json at all", kDefaultDocument},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", kDefaultDocument},
      {"trailing comma", R"({"a":1,})", kDefaultDocument},
      {"NUL after the value", std::string("{\"a\":1}\0", 8), kDefaultDocument},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", kDefaultDocument},
      {"top-level array", R"([{"a":1}])", kDefaultDocument},
      {"top-level string", R"("a")", kDefaultDocument},
      {"nesting too deep", "{\"a\":" + nested_arrays(100000) + "}", kDefaultDocument},
      {"empty object", "{}", kDefaultDocument},
      {"members around sync", R"({"first":1,"sync":{"state":"declined","extra":true},"last":"z"})",
       "{\n  \"first\": 1,\n" + sync + ",\n  \"last\": \"z\"\n}"},
      {"sync of any value replaced in place", R"({"sync":[1,2],"b":null})",
       "{\n" + sync + ",\n  \"b\": null\n}"},
      {"no sync appended last", R"({"b":{},"a":[]})",
       "{\n  \"b\": {},\n  \"a\": [],\n" + sync + "\n}"},
      {"duplicate keys written once", R"({"k":1,"sync":null,"k":2,"sync":false})",
       "{\n  \"k\": 2,\n" + sync + "\n}"},
      {"other members rewritten in the layout",
       R"({"n": {"deep": [1, [2, {}], {"x": []}], "big": 18446744073709551615,
               "neg": -9223372036854775808, "huge": 18446744073709551616, "f": 1.5,
               "tenth": 0.1, "e": 1E2, "negzero": -0, "fzero": -0.0, "max": 1.7976931348623157e308,
               "t": true, "nul": null},
          "s": "\u00e9\/\u0041\t\u007f\u001F"})",
       "{\n"
       "  \"n\": {\n"
       "    \"deep\": [\n"
       "      1,\n"
       "      [\n"
       "        2,\n"
       "        {}\n"
       "      ],\n"
       "      {\n"
       "        \"x\": []\n"
       "      }\n"
       "    ],\n"
       "    \"big\": 18446744073709551615,\n"
       "    \"neg\": -9223372036854775808,\n"
       "    \"huge\": 18446744073709552000.0,\n"
       "    \"f\": 1.5,\n"
       "    \"tenth\": 0.1,\n"
       "    \"e\": 100.0,\n"
       "    \"negzero\": 0,\n"
       "    \"fzero\": -0.0,\n"
       "    \"max\": 1.7976931348623157e308,\n"
       "    \"t\": true,\n"
       "    \"nul\": null\n"
       "  },\n"
       "  \"s\": \"\xC3\xA9/A\\t\x7f\\u001f\",\n" +
           sync + "\n}"},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    // nullopt means that no file is there, which differs from the case of an empty one, although
    // both end in the same document.
    if (c.existing) write_all(file(), *c.existing);
    ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
    EXPECT_EQ(read_all(file()), c.expected);
    // The same merge without the file system. A missing file is passed as an empty text, and the
    // result must match what the save wrote.
    EXPECT_EQ(render_sync_document(c.existing.value_or(""), SyncSettings{}), c.expected);
  }
}

// How a save writes the number `text` when another member holds it.
std::string written_number(const std::string& text) {
  // The document starts with a brace, a newline, two spaces, "x", a colon and a space, which makes
  // 9 characters. The number runs from there to the comma before the sync member.
  std::optional<std::string> doc = render_sync_document("{\"x\":" + text + "}", SyncSettings{});
  if (!doc || !doc->starts_with("{\n  \"x\": ")) return "<no document>";
  return doc->substr(9, doc->find(",\n") - 9);
}

TEST(SettingsNumbers, WrittenForms) {
  // A double is written in the shorter of its fixed and exponent forms, not counting a final ".0".
  // For 1000.0 that is "1000" against "1e3", so the exponent wins; for 100.0 both take three
  // characters, so the fixed form wins and is written as 100.0. For 0.001 it is five characters
  // against the four of "1e-3". The integer 1000 is not affected, as the choice applies to
  // doubles.
  const std::pair<const char*, const char*> cases[] = {
      // Integers that fit in 64 bits stay as they are.
      {"10", "10"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      // Exponents without "+" or leading zeros.
      {"1E+100", "1e100"},
      {"-1.5e-07", "-1.5e-7"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      // The shortest digits, where the library's writer gave one more.
      {"3.092535278770144e18", "3092535278770144000.0"},
      {"3.0925352787701443e+18", "3092535278770144000.0"},
      {"0.30000000000000004", "0.30000000000000004"},
      // An integral value in fixed form keeps ".0", which the choice does not count.
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"10.0", "10.0"},
      {"1.0", "1.0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"18446744073709551616", "18446744073709552000.0"},
      {"1e16", "1e16"},
      {"1000", "1000"},
      {"1000.0", "1e3"},
      {"1.5e3", "1500.0"},
      // Fewer characters wins, fixed on a tie.
      {"0.1", "0.1"},
      {"0.01", "0.01"},
      {"0.001", "1e-3"},
      {"0.0015", "0.0015"},
      {"0.00015", "1.5e-4"},
      {"0.00123", "0.00123"},
      {"123456.789", "123456.789"},
      {"-12.5", "-12.5"},
      {"1.2345e20", "1.2345e20"},
      {"1.2345e-20", "1.2345e-20"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(written_number(in), out) << in;
}

// The significant digits of a decimal number's text, without the zeros
// around them.
std::string significant_digits(std::string_view text) {
  std::string digits;
  // Without an exponent the search gives npos and the whole text is scanned. Sign and point are
  // skipped, so "1500.0" gives "15000", which the two erasures cut down to "15".
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // A zero consists of zeros only, so the search gives npos and everything is erased. In the next
  // line npos + 1 wraps round to 0, which is a valid position in the empty text, and the result is
  // empty.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Written numbers read back as the same double (still a double) with no
// more significant digits than to_chars' shortest form.
TEST(SettingsNumbers, RandomDoublesReadBackExactlyAndShortest) {
  // The fixed seed makes the 300 documents of 1000 numbers the same on each run, so a failure can
  // be repeated.
  std::mt19937_64 random(20240501);
  constexpr int kDocuments = 300, kPerDocument = 1000;
  for (int d = 0; d < kDocuments; ++d) {
    std::vector<double> values;
    std::string doc = "{\"x\":[";
    while (values.size() < kPerDocument) {
      std::uint64_t bits = random();
      double v;
      // The two lowest bits choose the kind of number, and the shifts drop them again. Case 0
      // keeps 30 bits, an integer below 1073741824; case 1 keeps 20 bits, at most 1048.575 after
      // the division. The remaining half of the draws takes any bit pattern as a double.
      switch (bits % 4) {
        case 0: v = static_cast<double>(static_cast<std::int64_t>(bits >> 34)); break;  // integral
        case 1: v = static_cast<double>(bits >> 44) / 1000.0; break;  // short decimals
        default: v = std::bit_cast<double>(bits); break;              // every exponent
      }
      // JSON has no form for infinities and NaNs. The loop counts stored values rather than draws,
      // so a document still gets its full thousand.
      if (!std::isfinite(v)) continue;
      char buf[32];
      char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      // Written as a double: an integral value in the plain form would read as an integer.
      std::string text(buf, end);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      doc += (values.empty() ? "" : ",") + text;
      values.push_back(v);
    }
    doc += "]}";
    std::optional<std::string> written = render_sync_document(doc, SyncSettings{});
    ASSERT_TRUE(written.has_value());
    auto read = nlohmann::ordered_json::parse(*written)["x"];
    ASSERT_EQ(read.size(), values.size());
    // Start of the line with the first element. The array is the first member of the document, so
    // the first "[" before a newline belongs to it.
    std::size_t line = written->find("[\n") + 2;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The layout puts one element on a line. The token runs from the first character after the
      // indentation to just before the newline, and the last element has no comma to remove.
      std::size_t start = written->find_first_not_of(' ', line);
      line = written->find('\n', start) + 1;
      std::string_view token(written->data() + start, line - 1 - start);
      if (token.ends_with(',')) token.remove_suffix(1);
      ASSERT_TRUE(read[i].is_number_float()) << token;
      // Comparing bits rather than values also tells -0.0 from 0.0, which == would treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(read[i].get<double>()),
                std::bit_cast<std::uint64_t>(values[i]))
          << token;
      char buf[32];
      char* end =
          std::to_chars(buf, buf + sizeof buf, values[i], std::chars_format::scientific).ptr;
      ASSERT_LE(significant_digits(token).size(),
                significant_digits(std::string_view(buf, end - buf)).size())
          << token;
    }
  }
}

TEST_F(SettingsTest, SaveEscapesText) {
  SyncSettings r = with_state(SyncState::Enabled);
  r.remote_url = "a\"b\\c/d";
  r.last_failure_reason = std::string("\b\f\n\r\t\x01\x1f\x7f\0|\xC3\xA9\xF0\x9F\xA6\x89", 16);
  r.consecutive_failures = 4294967295u;
  r.recovered_aborts = 12;
  r.acked_ts = "2024-05-01T10:05:00Z";
  ASSERT_TRUE(test::ok(save_sync_settings(r)));
  EXPECT_EQ(read_all(file()),
            "{\n"
            "  \"sync\": {\n"
            "    \"state\": \"enabled\",\n"
            "    \"remote_url\": \"a\\\"b\\\\c/d\",\n"
            "    \"last_prompted_ts\": null,\n"
            "    \"remind_after_ts\": null,\n"
            "    \"acked_ts\": \"2024-05-01T10:05:00Z\",\n"
            "    \"consecutive_failures\": 4294967295,\n"
            "    \"recovered_aborts\": 12,\n"
            "    \"last_failure_ts\": null,\n"
            "    \"last_failure_reason\": "
            "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000|\xC3\xA9\xF0\x9F\xA6\x89\",\n"
            "    \"next_retry_after_ts\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_sync_settings(), r);
}

// The save spreads the nested brackets over many lines, so the values are compared instead of the
// text.
TEST_F(SettingsTest, DeepNestingWithinBoundsSurvivesASave) {
  const std::string deep = nested_arrays(500);
  write_all(file(), "{\"a\":" + deep + "}");
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  auto saved = nlohmann::ordered_json::parse(read_all(file()));
  EXPECT_EQ(saved["a"], nlohmann::ordered_json::parse(deep));
}

TEST_F(SettingsTest, InvalidUtf8TextIsInvalidDataAndWritesNothing) {
  // The space before the colon is not what a save would write, so even a rewrite that changed no
  // value would show up in the byte comparison below.
  const std::string before = "{\"keep\" : [1,2]}";
  const std::pair<const char*, std::optional<std::string> SyncSettings::*> members[] = {
      {"remote_url", &SyncSettings::remote_url},
      {"last_failure_reason", &SyncSettings::last_failure_reason},
      {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
  };
  for (const auto& [name, member] : members) {
    // Four ways of not being UTF-8: a byte that never occurs in it, a two-byte sequence cut short,
    // an encoded surrogate and an overlong slash.
    for (const char* bad : {"\xFF", "ok\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
      SCOPED_TRACE(std::string(name) + " " + bad);
      SyncSettings r;
      r.*member = bad;
      EXPECT_EQ(render_sync_document(before, r), std::nullopt);

      // The failing save is tried with no file and again with an existing one. The first must not
      // create the file, and the second must leave its bytes alone.
      fs::remove(file());
      std::expected<void, IoError> saved = save_sync_settings(r);
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().code, std::errc::illegal_byte_sequence);
      EXPECT_THAT(to_string(saved.error()), ::testing::EndsWith(", kind InvalidData)"));
      EXPECT_FALSE(fs::exists(file()));

      write_all(file(), before);
      saved = save_sync_settings(r);
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().code, std::errc::illegal_byte_sequence);
      EXPECT_EQ(read_all(file()), before);
    }
  }
  // Three members with four bad texts each and two saves per text make 24 failed saves, and none
  // of them may leave a temporary file.
  std::vector<fs::path> entries(fs::directory_iterator(home_.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file()});
}

TEST_F(SettingsTest, RoundTrip) {
  // The full record is saved before the default one, so a member that survived from the earlier
  // save would make the second comparison fail.
  std::vector<SyncSettings> records = {full_record(), SyncSettings{}};
  for (SyncState s :
       {SyncState::Enabled, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
    records.push_back(with_state(s));
  }
  write_all(file(), R"({"other":{"x":[true]}})");
  for (const SyncSettings& r : records) {
    SCOPED_TRACE(sync_state_name(r.state));
    ASSERT_TRUE(test::ok(save_sync_settings(r)));
    EXPECT_EQ(load_sync_settings(), r);
  }
  // After the repeated saves the unrelated member still comes first with its value, now in the
  // layout that a save uses.
  EXPECT_TRUE(read_all(file()).starts_with("{\n  \"other\": {\n    \"x\": [\n      true\n"));
}

// Replacing settings.json by its own name would turn the link into a regular file and leave the
// target with the old content. The save must follow the link, merge with the document found there
// and leave the link as it was.
TEST_F(SettingsTest, SaveThroughASymlinkReplacesTheTarget) {
  fs::create_directory(home_.path() / "real");
  fs::path target = home_.path() / "real" / "settings.json";
  write_all(target, R"({"a":1})");
  std::error_code ec;
  fs::create_symlink(fs::path("real") / "settings.json", file(), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();  // Windows without the right

  ASSERT_TRUE(test::ok(save_sync_settings(with_state(SyncState::Declined))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(fs::read_symlink(file()), fs::path("real") / "settings.json");
  EXPECT_EQ(read_all(target), "{\n  \"a\": 1,\n" + default_sync("declined") + "\n}");
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));
}

// A link whose target does not exist yet: the save creates the file it
// names, however many links lead there, and every link stays.
TEST_F(SettingsTest, SaveThroughADanglingSymlinkCreatesItsTarget) {
  fs::create_directories(home_.path() / "a" / "b");
  struct Link {
    fs::path at;
    fs::path to;
  };
  // A relative target counts from the directory of its own link, not from the home: "b/last" in
  // a/hop means a/b/last. Resolving each hop against the home would miss the next link.
  const Link chain[] = {
      {file(), fs::path("a") / "hop"},                                  // relative to the home
      {home_.path() / "a" / "hop", fs::path("b") / "last"},             // relative to a/
      {home_.path() / "a" / "b" / "last", home_.path() / "real.json"},  // absolute
  };
  std::error_code ec;
  for (const Link& link : chain) {
    fs::create_symlink(link.to, link.at, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }

  // The first round creates real.json at the end of the chain, and the second replaces a target
  // that exists by then. The links must survive both.
  for (SyncState state : {SyncState::Declined, SyncState::Enabled}) {
    ASSERT_TRUE(test::ok(save_sync_settings(with_state(state))));
    for (const Link& link : chain) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link.at))) << link.at;
      EXPECT_EQ(fs::read_symlink(link.at), link.to);
    }
    EXPECT_EQ(read_all(home_.path() / "real.json"),
              "{\n" + default_sync(std::string(sync_state_name(state))) + "\n}");
    EXPECT_EQ(load_sync_settings(), with_state(state));
  }
  std::vector<fs::path> entries(fs::directory_iterator(home_.path()), {});
  // The three entries are settings.json, the directory a and real.json; the listing does not
  // descend into a.
  EXPECT_EQ(entries.size(), 3u) << "a temporary file was left behind";
}

// A save creates the missing file at the end of a link but not a missing directory on the way to
// it. The error is reported, and the link stays.
TEST_F(SettingsTest, SaveThroughASymlinkIntoAMissingDirectoryFails) {
  std::error_code ec;
  fs::create_symlink(fs::path("missing") / "settings.json", file(), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::expected<void, IoError> saved = save_sync_settings(with_state(SyncState::Declined));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_FALSE(fs::exists(home_.path() / "missing"));
}

// A new file put in place of the old one would get its bits from the process's umask, which could
// open a private settings file to other users. The save has to carry the old bits over.
TEST_F(SettingsTest, SaveKeepsPermissionBits) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "Windows files have no permission bits";
  write_all(file(), "{}");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_all(file()), kDefaultDocument);
}

constexpr const char* kSaverVar = "QEL_TEST_SAVER";
constexpr const char* kOtherFeature = R"({"keep":[1,"two",{"three":3}]})";

// The body of the child processes of ConcurrentSavesNeverLoseOtherMembers;
// skipped when run on its own. Every load must find a whole document, which
// here always holds a record in a state other than unset.
TEST(SettingsSaverChild, SaveLoop) {
  // The variable both permits the run and names the saver. In an ordinary run of the suite it is
  // not set, and the test skips itself.
  const char* who = std::getenv(kSaverVar);
  if (who == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  SyncSettings record =
      with_state(std::string(who) == "a" ? SyncState::Enabled : SyncState::Failing);
  record.remote_url = who;
  // At most 200 saves or ten seconds, whichever ends first, so a slow machine still finishes well
  // inside the parent's limit of sixty seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::uint32_t i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    record.consecutive_failures = i;
    ASSERT_TRUE(test::ok(save_sync_settings(record))) << "save " << i;
    // The other saver may have written in between, so the state may be either of the two. Unset is
    // written by neither and can only come from the fallback.
    ASSERT_NE(load_sync_settings().state, SyncState::Unset) << "partial document after save " << i;
  }
}

TEST_F(SettingsTest, ConcurrentSavesNeverLoseOtherMembers) {
  const auto other = nlohmann::ordered_json::parse(kOtherFeature);
  // The starting record is declined, so even a read before the first save finds a state other than
  // unset.
  write_all(file(), std::string(R"({"other_feature":)") + kOtherFeature +
                        R"(,"sync":{"state":"declined"}})");

  const char* savers[] = {"a", "b"};
  test::ProcessResult results[2];
  std::atomic<int> running{2};
  // The children are this test program again, limited to the one test. Separate processes share no
  // memory, so a lock held inside one process could not make this pass.
  const std::vector<std::string> child = {test::self_exe().string(),
                                          "--gtest_filter=SettingsSaverChild.SaveLoop"};
  std::vector<std::thread> children;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop goes on changing its own while the thread
    // runs. Each thread writes just its own element of results, which is read after the join.
    children.emplace_back([&, i] {
      results[i] = test::run_process(child, {{kSaverVar, savers[i]}});
      --running;
    });
  }
  int reads = 0, bad_reads = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::string text = read_all(file());
    // With exceptions turned off a broken text gives a discarded value, which is no object, so the
    // checks behind it are not evaluated.
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    bool whole = doc.is_object() && doc.size() == 2 && doc.begin().key() == "other_feature" &&
                 doc["other_feature"] == other && parse_sync_document(text).has_value() &&
                 parse_sync_document(text)->state != SyncState::Unset;
    // Each bad read is counted, but only the first three print the document, to keep the output
    // readable.
    if (!whole && bad_reads++ < 3) ADD_FAILURE() << "read " << reads << " saw:\n" << text;
    ++reads;
    // Windows cannot replace a file while anyone has it open, so a reader
    // that never lets go would starve the savers there.
    if (test::ON_WINDOWS) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& t : children) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The exit code alone would not do: a child that did not see its variable would skip and still
    // return 0, but its summary would say 0 tests passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";

  auto final_doc = nlohmann::ordered_json::parse(read_all(file()));
  EXPECT_EQ(final_doc["other_feature"], other);
  SyncSettings last = load_sync_settings();
  // Which saver writes last is open. Either name is right, as long as the record comes from one of
  // them.
  EXPECT_TRUE(last.remote_url == "a" || last.remote_url == "b");
  std::vector<fs::path> entries(fs::directory_iterator(home_.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "temporary files left behind";
}

}  // namespace
}  // namespace qel
