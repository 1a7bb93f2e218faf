// The JSON of every surface against the one documented table: the qel
// command run as a child on a home of the test's own, and qel mcp driven
// over its standard input and output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_objects.h"
#include "fixtures.h"
#include "json_schema.h"
#include "mcp/mcp.h"
#include "mcp_server.h"
#include "qel/json.h"
#include "qel/perch_path.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Checks that JSON printed by the command and the MCP server has the members and types the shared
// object table lists, and that the documentation page repeats that table. The first tests need no
// child process: they compare the page, try the schema checker on hand-made values and pin down
// time and message formatting. The later ones share a fixture that gives each test its own home,
// runs the command there and passes its lines through the checker before looking at values. Within
// those tests the steps build on one another: sends fill spools, reads that change nothing come
// next, and the calls that consume messages come late.
const std::string QEL = QEL_CLI;

// Splits at newlines without an empty last entry: "a\nb\n" gives two lines and empty text gives
// none. A blank line in the middle is kept, so stray output shows up as a wrong count or a line
// that fails its check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// The document and the checker

// The section docs/json.md holds for `shape`, as the table says it.
std::string section(const JsonObjectShape& shape) {
  // Builds the heading, the "Printed by" sentence and one table row per member, in the table's own
  // order. The result is searched for as one substring, so spacing, punctuation and row order here
  // must equal those in the document.
  std::string text = "## " + std::string(shape.name) +
                     "\n\nPrinted by: " + std::string(shape.printed_by) +
                     ".\n\n| member | type | required | meaning |\n|---|---|---|---|\n";
  for (const JsonMember& m : shape.members)
    text += "| `" + std::string(m.name) + "` | " + test::type_text(m) + " | " +
            (m.required ? "yes" : "no") + " | " + std::string(m.meaning) + " |\n";
  return text;
}

TEST(JsonDocs, DescribeEveryObjectAsTheTableDoes) {
  const std::string doc = test::read_all(QEL_DOCS_JSON);
  ASSERT_FALSE(doc.empty());
  // A shape whose section is not found prints the expected text in full, ready to be put in the
  // document. EXPECT rather than ASSERT lets one run report all stale sections.
  for (const JsonObjectShape& shape : json_objects())
    EXPECT_THAT(doc, HasSubstr(section(shape))) << "docs/json.md should hold, word for word:\n"
                                                << section(shape);
  EXPECT_THAT(doc, HasSubstr("\"version\": " + std::to_string(JSON_VERSION)));
}

TEST(JsonSchema, NamesEveryFaultByItsPath) {
  // These two values are the faultless bases the cases start from. The message holds just its
  // required members, so adding an optional one or erasing a required one changes a single thing
  // at a time.
  const Json receiver = {{"state", "none"}, {"address", nullptr}, {"pid", nullptr}};
  const Json message = {{"id", 1},
                        {"from", "a"},
                        {"body", "b"},
                        {"created_at", nullptr},
                        {"created_at_epoch", -5},
                        {"ttl_seconds", 0},
                        {"expires_at", nullptr}};
  // Takes the value by copy, so the shared base stays as it was for the next case. An existing key
  // is replaced and a new one is appended.
  auto with = [](Json value, const std::string& key, Json member) {
    value[key] = std::move(member);
    return value;
  };
  auto without = [](Json value, const std::string& key) {
    value.erase(key);
    return value;
  };
  // Fault lists are compared whole, so an extra, missing or reordered fault fails the case. In the
  // nested values, a braced list made up of pairs that begin with a string becomes an object, and
  // other lists become arrays. That is why the single too_large entry needs one more pair of
  // braces than the object alone.
  struct Case {
    Json value;
    JsonObject object;
    std::vector<std::string> faults;
  } cases[] = {
      {receiver, JsonObject::Receiver, {}},
      {message, JsonObject::Message, {}},
      {with(message, "live", true), JsonObject::Message, {}},  // optional, present
      {without(message, "body"), JsonObject::Message, {"body: missing"}},
      {without(message, "state"), JsonObject::Message, {}},  // optional, absent
      {with(message, "from_id", "a"), JsonObject::Message, {"from_id: not a member of Message"}},
      {with(message, "created_at", 5),
       JsonObject::Message,
       {"created_at: 5 is not string or null"}},
      {with(message, "delivered", 0), JsonObject::Message, {"delivered: 0 is not boolean"}},
      {with(message, "id", 1.5), JsonObject::Message, {"id: 1.5 is not integer"}},
      {Json::array(), JsonObject::Receiver, {"the value: not an object but []"}},
      {{{"messages", {message, with(message, "from", nullptr)}}, {"more", 2}},
       JsonObject::Messages,
       {"messages[1].from: null is not string"}},
      {{{"messages", {message}}, {"too_large", {{{"id", 3}, {"from", ""}}}}},
       JsonObject::Messages,
       {"too_large[0].size: missing"}},
      {{{"owls", Json::array()}, {"server", {{"owl", "me"}, {"receiving", "yes"}, {"x", 1}}}},
       JsonObject::OwlList,
       {"server.receiving: \"yes\" is not boolean", "server.x: not a member of Server"}},
      {{{"route", "spool"}, {"id", nullptr}, {"address", nullptr}, {"note", nullptr}},
       JsonObject::Delivery,
       {"note: null is not string"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::schema_faults(c.value, c.object), c.faults) << c.value;
  // The sync record is any object, or null.
  Json status = {{"version", 1},
                 {"home", "/h"},
                 {"owlery", "/h/owlery"},
                 {"home_exists", false},
                 {"now", "2026-01-01T00:00:00Z"},
                 {"now_epoch", 1},
                 {"sync", {{"anything", 1}}},
                 {"owls", Json::array()},
                 {"registry_error", nullptr},
                 {"owlery_error", nullptr}};
  // The record under sync has a member no table lists and still passes, while a string in its
  // place is reported. Only the kind of value is checked there, not its contents.
  EXPECT_TRUE(test::matches(status, JsonObject::Status));
  EXPECT_TRUE(test::matches(with(status, "sync", nullptr), JsonObject::Status));
  EXPECT_EQ(test::schema_faults(with(status, "sync", "unset"), JsonObject::Status),
            std::vector<std::string>{"sync: \"unset\" is not object or null"});
}

TEST(JsonTime, IsRfc3339FromTheEpochToTheYear9999) {
  // The pairs sit on both edges of the accepted range: 0 and 253402300799 give text, while -1 and
  // 253402300800, one second outside on either side, give no value. 951782400 falls on the leap
  // day of 2000, a century year that does have one.
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1798878328, "2027-01-02T08:25:28Z"},
      {9223372036, "2262-04-11T23:47:16Z"},  // past what a nanosecond clock holds
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_time(c.seconds), c.text) << c.seconds;
}

// message_json writes its text itself, for speed: it must be the very text
// the object dumps, escapes and replaced bytes included.
TEST(MessageJson, IsTheTextTheObjectDumps) {
  const char raw_controls[] = "nul\0 bell\a del\x7f";
  // The text holds a NUL byte, so the length is passed explicitly; built from the pointer alone
  // the string would stop after "nul". Subtracting one drops the literal's own terminator.
  const std::string controls(raw_controls, sizeof raw_controls - 1);
  // Together the rows cover short escapes, control bytes, multi-byte characters and three kinds of
  // broken UTF-8: a byte that never occurs, a sequence cut short and an encoded surrogate. They
  // also pair times and TTLs whose sum does not fit in 64 bits, such as 253402300799 with
  // INT64_MAX, where both writers must still agree.
  const MessageFields cases[] = {
      {.id = 1, .from = "a", .body = "plain", .created_at = 1798878328},
      {.id = -7, .from = "", .body = "", .created_at = -1, .ttl_seconds = 60},
      {.id = 2,
       .from = "q\"b\\s/",
       .body = "\b\f\n\r\t",
       .created_at = 0,
       .ttl_seconds = 1,
       .delivered = true,
       .deferred = false,
       .state = "pending"},
      {.id = 3,
       .from = "h\u00e9 \u4e16 \U0001F989",
       .body = controls,
       .created_at = 253402300799,
       .ttl_seconds = INT64_MAX,
       .live = false},
      {.id = INT64_MAX,
       .from = "bad \xff byte",
       .body = "cut \xe4\xb8",
       .created_at = INT64_MIN,
       .ttl_seconds = -5,
       .state = "expired \xed\xa0\x80",
       .unverified = true},
  };
  // The dump is compact and leaves non-ASCII characters unescaped. The replace handler matters
  // because the default one throws on invalid UTF-8, and then the broken rows would have no
  // reference text to compare with.
  for (const MessageFields& m : cases)
    EXPECT_EQ(message_json(m),
              message_object(m).dump(-1, ' ', false, Json::error_handler_t::replace))
        << m.id;
}

// ---------------------------------------------------------------------------
// The command

class JsonSurfaces : public testing::Test {
 protected:
  // The order of these two members matters: the guard is built from the sandbox's path, so the
  // sandbox must be constructed first, and it is destroyed last.
  Sandbox sandbox;
  HomeEnvGuard home{sandbox.path()};

  test::ProcessResult qel(std::vector<std::string> args) {
    args.insert(args.begin(), QEL);
    return test::run_process(args);
  }
  // The one JSON line `args` prints, checked against `object`.
  Json one(std::vector<std::string> args, JsonObject object) {
    // Any count other than one is recorded as a failure and yields a null value. Parsing is told
    // not to throw, so malformed text becomes a discarded value and the test carries on to report
    // it.
    const test::ProcessResult r = qel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    if (lines.size() != 1) return Json();
    EXPECT_TRUE(test::matches_line(lines[0], object));
    return Json::parse(lines[0], nullptr, false);
  }
  std::vector<Json> each(std::vector<std::string> args, JsonObject object) {
    // Each output line is checked and parsed separately. No output gives an empty vector without a
    // failure, so callers assert the size before indexing.
    const test::ProcessResult r = qel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Json> out;
    for (const std::string& line : lines_of(r.out)) {
      EXPECT_TRUE(test::matches_line(line, object));
      out.push_back(Json::parse(line, nullptr, false));
    }
    return out;
  }
  // The result of perch_dir is dereferenced without a check, so the name must be one it returns a
  // path for.
  std::filesystem::path spool(const std::string& owl) { return *perch_dir(owl) / "spool.db"; }
};

TEST_F(JsonSurfaces, EveryCommandPrintsTheDocumentedObjects) {
  const Json sent = one({"send", "--json", "--from", "alice", "--ttl", "1h", "bob", "first"},
                        JsonObject::Delivery);
  // Equality of ordered_json objects also compares member order, so this fixes the order route,
  // id, address as well as the values. The same holds for the other whole-object comparisons
  // below.
  EXPECT_EQ(sent, (Json{{"route", "spool"}, {"id", 1}, {"address", nullptr}}));
  one({"send", "--json", "bob", "second\nline"}, JsonObject::Delivery);
  // This one send makes status list three owls instead of two: bob comes first, and the last one
  // names "nested" as its parent.
  ASSERT_EQ(qel({"send", "nested-w2", "x"}).exit_code, 0);

  const std::vector<Json> spooled = each({"spool", "--json", "bob"}, JsonObject::Message);
  ASSERT_EQ(spooled.size(), 2u);
  // Reads the stored second straight from the database, so the printed times are compared with the
  // row itself and not with a clock that may have moved on. The first row belongs to the first
  // message, whose 1h TTL must give an expiry 3600 seconds later.
  const std::string created =
      test::query_sql(spool("bob"), "SELECT created_at FROM messages")[0][0];
  EXPECT_EQ(spooled[0]["from"], "alice");
  EXPECT_EQ(spooled[0]["created_at_epoch"], std::stoll(created));
  EXPECT_EQ(spooled[0]["created_at"], *json_time(std::stoll(created)));
  EXPECT_EQ(spooled[0]["ttl_seconds"], 3600);
  EXPECT_EQ(spooled[0]["expires_at"], *json_time(std::stoll(created) + 3600));
  EXPECT_EQ(spooled[0]["state"], "pending");
  EXPECT_EQ(spooled[0]["delivered"], false);
  EXPECT_EQ(spooled[0]["deferred"], false);
  EXPECT_FALSE(spooled[0].contains("live"));
  EXPECT_EQ(spooled[1]["from"], "");
  EXPECT_EQ(spooled[1]["body"], "second\nline");
  EXPECT_EQ(spooled[1]["expires_at"], nullptr);

  // Must run before recv, since it expects both of bob's messages to be pending.
  const Json status = one({"status", "--json"}, JsonObject::Status);
  EXPECT_EQ(status["version"], JSON_VERSION);
  ASSERT_EQ(status["owls"].size(), 3u);
  const Json& bob = status["owls"][0];
  EXPECT_EQ(bob["id"], "bob");
  EXPECT_EQ(bob["pending"], 2);
  EXPECT_EQ(bob["oldest_pending_at"], spooled[0]["created_at"]);
  EXPECT_EQ(bob["oldest_pending_at_epoch"], spooled[0]["created_at_epoch"]);
  EXPECT_EQ(bob["live"], false);
  EXPECT_EQ(bob["receiver"], (Json{{"state", "none"}, {"address", nullptr}, {"pid", nullptr}}));
  EXPECT_EQ(status["owls"][2]["parent"], "nested");
  EXPECT_EQ(status["now"], *json_time(status["now_epoch"].get<std::int64_t>()));

  const Json sync = one({"sync", "status", "--json"}, JsonObject::SyncStatus);
  EXPECT_EQ(sync["version"], JSON_VERSION);
  EXPECT_EQ(sync["now"], *json_time(sync["now_epoch"].get<std::int64_t>()));
  EXPECT_EQ(sync["sync"]["state"], "unset");

  // recv prints what spool printed, its own member in place of the spool's.
  const std::vector<Json> received = each({"recv", "--json", "bob"}, JsonObject::Message);
  ASSERT_EQ(received.size(), 2u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    Json expected = spooled[i];
    // What remains after erasing these keeps its order, and "live" is then appended, so recv has
    // to print that member last. It is false because both messages came out of the spool.
    for (const char* spool_only : {"delivered", "deferred", "state"}) expected.erase(spool_only);
    expected["live"] = false;
    EXPECT_EQ(received[i], expected);
  }
  // Receiving keeps the rows and marks them: the spool still lists both, now as delivered.
  const std::vector<Json> after = each({"spool", "--json", "bob"}, JsonObject::Message);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["delivered"], true);
  EXPECT_EQ(after[0]["state"], "delivered");
}

// Rows no qel writes, and spools of an older layout: still the same types,
// the stored number kept beside a time the text cannot show.
TEST_F(JsonSurfaces, StoredValuesOutsideTheClockKeepTheirTypes) {
  ASSERT_EQ(qel({"send", "bob", "x"}).exit_code, 0);
  // Created and expiry times are judged separately. With -5 and a TTL of 10 the creation has no
  // text, yet the sum, 5, does. With 253402300799 and 1 it is the sum that leaves the range. A TTL
  // of 0 means no expiry, and the last row's sum would overflow 64 bits, which must also come out
  // as null.
  struct Case {
    std::int64_t created_at, ttl;
    Json created, expires;
  } cases[] = {
      {-5, 0, nullptr, nullptr},
      {-5, 10, nullptr, "1970-01-01T00:00:05Z"},
      {0, 0, "1970-01-01T00:00:00Z", nullptr},
      {253402300799, 1, "9999-12-31T23:59:59Z", nullptr},
      {253402300800, 0, nullptr, nullptr},
      {9223372036854775807, 9223372036854775807, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // There is no WHERE clause because the spool holds a single row, which each case overwrites.
    // Listing it does not depend on expiry: a row that expired five seconds after the epoch must
    // still be printed.
    test::exec_sql(spool("bob"),
                   "UPDATE messages SET created_at = " + std::to_string(c.created_at) +
                       ", ttl_seconds = " + std::to_string(c.ttl));
    const Json row = one({"spool", "--json", "bob"}, JsonObject::Message);
    EXPECT_EQ(row["created_at"], c.created) << c.created_at;
    EXPECT_EQ(row["created_at_epoch"], c.created_at);
    EXPECT_EQ(row["expires_at"], c.expires) << c.created_at << " + " << c.ttl;
  }

  // A body that is not UTF-8, in a spool made before ttl_seconds,
  // delivered and deferred existed.
  const std::filesystem::path old = *perch_dir("old") / "spool.db";
  std::filesystem::create_directories(old.parent_path());
  test::exec_sql(
      old,
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('s', CAST(X'6869FF' AS TEXT), 60)");
  const Json row = one({"spool", "--json", "old"}, JsonObject::Message);
  EXPECT_EQ(row, (Json{{"id", 1},
                       {"from", "s"},
                       {"body", "hi\xEF\xBF\xBD"},
                       {"created_at", "1970-01-01T00:01:00Z"},
                       {"created_at_epoch", 60},
                       {"ttl_seconds", 0},
                       {"expires_at", nullptr},
                       {"delivered", false},
                       {"deferred", false},
                       {"state", "pending"}}));
}

// ---------------------------------------------------------------------------
// qel mcp

TEST_F(JsonSurfaces, McpAnswersWithTheObjectsOfTheCommand) {
  // Sent before the server starts, so it goes to the spool and is later the first of the two
  // messages the server shows.
  ASSERT_EQ(qel({"send", "--from", "peer", "--ttl", "60", "me", "waiting"}).exit_code, 0);
  test::McpServer mcp(QEL, "me", "json-test");
  // The server registers as me's receiver: the owl turns live.
  Json me;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls because registration happens in another process at a time of its own. If status is
  // malformed or lists no owl, the loop ends early; "me" then holds no live value of true and the
  // assertion after the loop fails.
  while (std::chrono::steady_clock::now() < deadline) {
    const Json status = one({"status", "--json"}, JsonObject::Status);
    if (!status.is_object() || status["owls"].empty()) break;
    me = status["owls"][0];
    if (me["live"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(me["live"], true) << me;
  EXPECT_EQ(me["receiver"]["state"], "live");
  ASSERT_TRUE(me["receiver"]["address"].is_string());
  EXPECT_TRUE(me["receiver"]["pid"].is_number_integer());

  const Json live =
      one({"send", "--json", "--from", "cli", "me", "over tcp"}, JsonObject::Delivery);
  // A live delivery writes no spool row on the sender's side, so the id is null, and the address
  // must be the one status reported for the receiver.
  EXPECT_EQ(live,
            (Json{{"route", "live"}, {"id", nullptr}, {"address", me["receiver"]["address"]}}));

  const Json owls = mcp.tool("list_owls", Json::object(), JsonObject::OwlList);
  ASSERT_EQ(owls["owls"].size(), 1u);
  Json listed = owls["owls"][0];
  // The same owl as qel status showed, but for what the time changes.
  for (Json* owl : {&listed, &me}) owl->erase("oldest_pending_age_seconds");
  listed["pending"] = me["pending"];  // the live message may be stored by now
  EXPECT_EQ(listed, me);
  EXPECT_EQ(owls["server"], (Json{{"owl", "me"}, {"receiving", true}}));

  // Nothing is receiving for "other", so the message is spooled. Its id is 1 although "me" already
  // has messages, because ids are counted in each owl's own spool.
  const Json spooled =
      mcp.tool("send_message", {{"to", "other"}, {"body", "b"}}, JsonObject::Delivery);
  EXPECT_EQ(spooled, (Json{{"route", "spool"}, {"id", 1}, {"address", nullptr}}));

  // Both messages, the spooled and the live one, once the live one is
  // stored; as spool --json shows them, without the spool's own members.
  Json peeked;
  // The limit is the earlier deadline plus ten seconds, so at least that much time was left when
  // registration succeeded just before its deadline. Peeking consumes nothing, so it can be
  // repeated freely.
  while (std::chrono::steady_clock::now() < deadline + 10s) {
    peeked = mcp.tool("peek_messages", Json::object(), JsonObject::Messages);
    if (peeked["messages"].size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(peeked["messages"].size(), 2u) << peeked;
  const std::vector<Json> rows = each({"spool", "--json", "me"}, JsonObject::Message);
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json expected = rows[i];
    for (const char* spool_only : {"delivered", "deferred", "state"}) expected.erase(spool_only);
    EXPECT_EQ(peeked["messages"][i], expected);
  }
  EXPECT_EQ(peeked["messages"][0]["ttl_seconds"], 60);
  EXPECT_EQ(peeked["messages"][1]["from"], "cli");

  // The resource carries the messages as JSON text, which must parse to the same value as the
  // peek. This has to come before the fetch below, which takes the messages: it returns the same
  // two, and the wait with a zero timeout then finds none.
  const Json read = mcp.call("resources/read", {{"uri", MCP_INBOX_URI}});
  ASSERT_TRUE(read.contains("contents")) << read;
  EXPECT_TRUE(test::matches_line(read["contents"][0].value("text", ""), JsonObject::Messages));
  EXPECT_EQ(Json::parse(read["contents"][0].value("text", "{}")), peeked);

  EXPECT_EQ(mcp.tool("fetch_messages", Json::object(), JsonObject::Messages), peeked);
  EXPECT_EQ(mcp.tool("wait_for_messages", {{"timeout_seconds", 0}}, JsonObject::Messages),
            (Json{{"messages", Json::array()}}));

  // A TTL given to a live delivery is said to have no effect.
  const Json noted = mcp.tool("send_message", {{"to", "me"}, {"body", "c"}, {"ttl_seconds", 5}},
                              JsonObject::Delivery);
  EXPECT_EQ(noted["route"], "live");
  EXPECT_TRUE(noted["note"].is_string());
}

// Each tool's outputSchema names every member the table holds, with its
// types: a client that checks results against it accepts what comes.
TEST_F(JsonSurfaces, McpOutputSchemasListTheDocumentedMembers) {
  test::McpServer mcp(QEL, "me", "json-test");
  const Json tools = mcp.call("tools/list", Json::object());
  ASSERT_TRUE(tools.contains("tools")) << tools;
  const std::pair<const char*, JsonObject> expected[] = {
      {"send_message", JsonObject::Delivery},
      {"fetch_messages", JsonObject::Messages},
      {"wait_for_messages", JsonObject::Messages},
      {"peek_messages", JsonObject::Messages},
      {"list_owls", JsonObject::OwlList}};
  for (const auto& [name, object] : expected) {
    // Stays null when no listed tool has this name, so the assertion after the search reports a
    // missing tool.
    Json schema;
    for (const Json& tool : tools["tools"])
      if (tool["name"] == name) schema = tool["outputSchema"];
    ASSERT_TRUE(schema.is_object()) << name;
    std::vector<std::string> required;
    for (const JsonMember& m : json_object(object).members) {
      EXPECT_TRUE(schema["properties"].contains(m.name)) << name << ": " << m.name;
      if (m.required) required.push_back(std::string(m.name));
    }
    // Arrays compare in order, so the schema must list its required members in the table's order.
    // Together with the check of each name above, the equal count below rules out a property the
    // table does not have.
    EXPECT_EQ(schema["required"], Json(required)) << name;
    EXPECT_EQ(schema["properties"].size(), json_object(object).members.size()) << name;
  }
  // A member that may be null says so, also inside the items.
  Json owl;
  for (const Json& tool : tools["tools"])
    if (tool["name"] == "list_owls") owl = tool["outputSchema"]["properties"]["owls"]["items"];
  // A braced list of two plain strings is an array, so "string" must come first and "null" second.
  EXPECT_EQ(owl["properties"]["parent"]["type"], (Json{"string", "null"}));
  EXPECT_EQ(owl["properties"]["receiver"]["properties"]["pid"]["type"], (Json{"integer", "null"}));
}

}  // namespace
}  // namespace qel
