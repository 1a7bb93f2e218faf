/*
 * Drives an MCP server session in process: JSON-RPC lines go into mcp_handle_line, answer lines
 * come back as strings, and messages wait as rows in a spool under a sandboxed home. Time is an
 * argument, so deadlines, progress reports and the cancel window are tested without sleeping. An
 * answer that takes rows stays in flight, with the reader lock held, until mcp_answer_written says
 * whether it was written: true marks the rows, false leaves them pending. The fixture's send and
 * serve helpers do both steps at once; tests that look between the two call mcp_handle_line or
 * mcp_serve_waits themselves. Later tests measure answers against MCP_ANSWER_BUDGET and compare
 * the text writers byte for byte with a JSON dump.
 */
#include "mcp/mcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json_objects.h"
#include "fixtures.h"
#include "json_schema.h"
#include "mcp/internal.h"
#include "qel/json.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/registry.h"
#include "qel/spool.h"
#include "qel/utf8.h"
#include "test_support.h"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The instant that tests pass as now. Being fixed, it lets a deadline be compared exactly, such as
// T0 + 5s for a wait of five seconds. It lies 1000 hours past the clock's epoch, so it differs
// from a default-made time_point.
const McpClock::time_point T0 = McpClock::time_point() + 1000h;

// Builds a request with an integer id and a params member that is present even when empty. Lines
// with a string id, without an id or with malformed members are written out by the tests instead.
// The nested braces become JSON objects because each inner list is a pair that starts with a
// string.
Json request(int id, std::string_view method, Json params = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Without args the call carries an empty arguments object, not a missing one. A call with no
// arguments member at all is sent as raw text in ACancelledWaitEndsWithNoAnswer.
Json tool_call(int id, std::string_view name, Json args = Json::object()) {
  return request(id, "tools/call", {{"name", name}, {"arguments", std::move(args)}});
}

// Uses id 0, which is why the "initialize twice" case expects its error under id 0.
Json initialize_request(std::string_view version = "2025-11-25") {
  return request(0, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
}

// Holds one session on the owl "me" and helpers that act on the members session and perch. Tests
// that need another server or owl assign or swap these two members, and the helpers then follow
// the new ones.
class Mcp : public testing::Test {
 protected:
  // The order of these four members matters: perch_dir runs when perch is initialized, so the
  // guard on the home must be built before it, and the guard needs the sandbox's path. Destruction
  // runs the other way, so the session lets go of the spool it keeps open before the sandbox ends.
  Sandbox sandbox;
  HomeEnvGuard home{sandbox.path()};
  std::filesystem::path perch = *perch_dir("me");
  McpSession session{.owl = "me", .perch = perch, .server_version = "9.9.9"};

  // The messages as the server writes them, which then says that they are
  // written, as it does.
  std::vector<Json> written(const McpOutput& messages, McpClock::time_point now) {
    std::vector<Json> out;
    for (const std::string& message : messages) {
      // A message is one line on the wire, so a raw newline inside it would cut it in two for the
      // client.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      out.push_back(Json::parse(message));
    }
    // Reports the write as done even when there was nothing to write. For an answer that took rows
    // this is the step that marks them and lets the reader lock go; without it the next
    // count_pending would still see them.
    const auto marked = mcp_answer_written(session, true, now);
    EXPECT_TRUE(marked.has_value()) << (marked ? std::string() : marked.error());
    return out;
  }
  std::vector<Json> send_line(std::string_view line, McpClock::time_point now = T0) {
    return written(mcp_handle_line(session, line, now), now);
  }
  // Gives the waits their turn at the time now. With arrived left false a new row is still found,
  // as AWaitIsAnsweredByAnArrivalThenTheNextByItsTimeout shows.
  std::vector<Json> serve(McpClock::time_point now, bool arrived = false) {
    return written(mcp_serve_waits(session, now, arrived), now);
  }
  std::vector<Json> send(const Json& message, McpClock::time_point now = T0) {
    return send_line(message.dump(), now);
  }
  // The one answer to `message`.
  Json answer(const Json& message, McpClock::time_point now = T0) {
    // EXPECT is used because a gtest ASSERT needs a function returning void. When there is no
    // answer a null value is returned, so the caller's own checks fail rather than an index into
    // an empty vector.
    auto out = send(message, now);
    EXPECT_EQ(out.size(), 1u) << message;
    return out.empty() ? Json() : out[0];
  }
  // Completes the handshake that tools need: the request, then the notification. It expects the
  // notification to bring nothing back, so it does not suit a session that was told it is only
  // watching, which gets a log message at that point. A failed ASSERT here leaves this helper, not
  // the test that called it.
  void initialized() {
    ASSERT_TRUE(answer(initialize_request()).contains("result"));
    EXPECT_TRUE(send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).empty());
  }
  // Puts the row straight into the spool, past the session, as another process would. The session
  // hears nothing of it and finds the row when it next looks.
  void spool(std::string_view body, std::string_view from = "peer") {
    ASSERT_TRUE(test::ok(enqueue_message(perch, from, body)));
  }
  // For tool answers that carry messages. The const operator[] of the JSON library must not be
  // asked for a missing key, so an error reply may not be passed here.
  std::vector<std::string> bodies(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& m : reply["result"]["structuredContent"]["messages"]) out.push_back(m["body"]);
    return out;
  }
};

TEST_F(Mcp, InitializeAnswersTheClientsVersionWhenSupportedElseTheLatest) {
  // A supported version is given back as asked. Others get the latest and not the nearest:
  // 2024-10-07 is older than all four supported ones, yet is answered with 2025-11-25, just like
  // the future 2099-01-01 and the empty string.
  const std::pair<const char*, const char*> cases[] = {{"2025-11-25", "2025-11-25"},
                                                       {"2025-06-18", "2025-06-18"},
                                                       {"2025-03-26", "2025-03-26"},
                                                       {"2024-11-05", "2024-11-05"},
                                                       {"2024-10-07", "2025-11-25"},
                                                       {"2099-01-01", "2025-11-25"},
                                                       {"", "2025-11-25"}};
  for (const auto& [asked, given] : cases) {
    // A new session for each case, since a second initialize on the same one is refused.
    McpSession fresh{.owl = "me", .perch = perch, .server_version = "9.9.9"};
    auto out = mcp_handle_line(fresh, initialize_request(asked).dump(), T0);
    ASSERT_EQ(out.size(), 1u);
    const Json result = Json::parse(out[0])["result"];
    EXPECT_EQ(result["protocolVersion"], given) << asked;
    EXPECT_EQ(result["serverInfo"], (Json{{"name", "qel"}, {"version", "9.9.9"}}));
    EXPECT_EQ(result["capabilities"]["resources"]["subscribe"], true);
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_NE(result["instructions"].get<std::string>().find("wait_for_messages"),
              std::string::npos);
  }
}

// Each line against a session that has been initialized (or not), and the
// error code it must get, with the id it is answered under.
TEST_F(Mcp, ProtocolErrorsCarryTheStandardCodes) {
  struct Case {
    const char* what;
    bool initialize_first;
    std::string line;
    int code;
    // Null where the id cannot be read or is of a kind that is not allowed. A line with a bad byte
    // that is otherwise whole is still answered under its id 4, while the same line cut off gets
    // null, although the 4 stands in it too.
    Json id;
  };
  // The codes follow the stage that refuses the line. -32700 is text that does not parse, bad
  // UTF-8 included; -32600 is JSON that is no acceptable request, or one that comes at the wrong
  // point of the session; -32601 is an unknown method; -32602 is a known method with wrong params.
  // A batch is refused as a whole under a null id, even when it holds one valid ping.
  const Case cases[] = {
      {"not JSON", true, "hello", -32700, nullptr},
      {"cut-off JSON", true, R"({"jsonrpc":"2.0","id":4,"method":"ping")", -32700, nullptr},
      {"invalid UTF-8", true, "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"\xff\"}", -32700, 4},
      {"invalid UTF-8 in a body", true,
       "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"tools/call\",\"params\":{\"name\":\"send_message\","
       "\"arguments\":{\"to\":\"x\",\"body\":\"caf\xc3\"}}}",
       -32700, "s"},
      {"invalid UTF-8, no id", true, "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", -32700, nullptr},
      {"invalid UTF-8, cut off", true, "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"\xff", -32700,
       nullptr},
      {"a batch", true, "[" + request(4, "ping").dump() + "]", -32600, nullptr},
      {"a number", true, "42", -32600, nullptr},
      {"no jsonrpc member", true, R"({"id":4,"method":"ping"})", -32600, 4},
      {"jsonrpc 1.0", true, R"({"jsonrpc":"1.0","id":4,"method":"ping"})", -32600, 4},
      {"method not a string", true, R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
      {"id null", true, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {"id an object", true, R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {"id a fraction", true, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {"before initialize", false, request(4, "tools/list").dump(), -32600, 4},
      {"tool before initialize", false, tool_call(4, "fetch_messages").dump(), -32600, 4},
      {"initialize twice", true, initialize_request().dump(), -32600, 0},
      {"initialize without a version", false, request(4, "initialize").dump(), -32602, 4},
      {"unknown method", true, request(4, "prompts/list").dump(), -32601, 4},
      {"unknown method, string id", true,
       R"({"jsonrpc":"2.0","id":"x","method":"sampling/createMessage"})", -32601, "x"},
      {"params not an object", true,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[]})", -32602, 4},
      {"unknown tool", true, tool_call(4, "delete_everything").dump(), -32602, 4},
      {"tool without a name", true, request(4, "tools/call").dump(), -32602, 4},
      {"arguments an array", true,
       request(4, "tools/call", {{"name", "fetch_messages"}, {"arguments", Json::array()}}).dump(),
       -32602, 4},
      {"read an unknown resource", true,
       request(4, "resources/read", {{"uri", "qel://other"}}).dump(), -32602, 4},
      {"subscribe without uri", true, request(4, "resources/subscribe").dump(), -32602, 4},
  };
  for (const Case& c : cases) {
    McpSession fresh{.owl = "me", .perch = perch, .server_version = "9.9.9"};
    // Only the initialize request is sent, not the notification that follows it, so the expected
    // codes do not depend on that notification.
    if (c.initialize_first) (void)mcp_handle_line(fresh, initialize_request().dump(), T0);
    auto out = mcp_handle_line(fresh, c.line, T0);
    ASSERT_EQ(out.size(), 1u) << c.what;
    const Json reply = Json::parse(out[0]);
    EXPECT_EQ(reply["jsonrpc"], "2.0") << c.what;
    EXPECT_EQ(reply["id"], c.id) << c.what;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.what << ": " << out[0];
    EXPECT_TRUE(reply["error"]["message"].is_string()) << c.what;
    // JSON-RPC allows a response to hold either error or result, not both.
    EXPECT_FALSE(reply.contains("result")) << c.what;
    EXPECT_TRUE(fresh.waits.empty()) << c.what;
  }
}

// Arguments that a tool's inputSchema refuses are answered as a tool
// result the model reads, naming what is wrong; nothing is sent or taken.
TEST_F(Mcp, ArgumentErrorsAreToolResultsThatSayWhatIsWrong) {
  // Here call is a whole request, each with id 4, and says is a part of the text that the answer
  // must contain.
  struct Case {
    const char* what;
    Json call;
    const char* says;
  };
  // The bounds are tried from just outside: 0 and 1001 against 1 to 1000, -1 and 301 against 0 to
  // 300. 18446744073709551615 is the largest unsigned 64-bit number; it is an integer, so it must
  // be refused for its range, and not be read as -1 or as a fraction. 2.5 and "5" are refused for
  // their type instead.
  const Case cases[] = {
      {"send without to", tool_call(4, "send_message", {{"body", "x"}}), "to is required"},
      {"send without body", tool_call(4, "send_message", {{"to", "x"}}), "body is required"},
      {"send body a number", tool_call(4, "send_message", {{"to", "x"}, {"body", 1}}),
       "body must be a string"},
      {"send negative ttl",
       tool_call(4, "send_message", {{"to", "x"}, {"body", "y"}, {"ttl_seconds", -1}}),
       "ttl_seconds must lie between 0 and"},
      {"send unknown argument",
       tool_call(4, "send_message", {{"to", "x"}, {"body", "y"}, {"from", "z"}}),
       "unknown argument \"from\""},
      {"fetch limit 0", tool_call(4, "fetch_messages", {{"limit", 0}}),
       "limit must lie between 1 and 1000"},
      {"fetch limit 1001", tool_call(4, "fetch_messages", {{"limit", 1001}}),
       "limit must lie between 1 and 1000"},
      {"fetch limit text", tool_call(4, "fetch_messages", {{"limit", "5"}}),
       "limit must be an integer"},
      {"fetch limit 2.5", tool_call(4, "fetch_messages", {{"limit", 2.5}}),
       "limit must be an integer"},
      {"fetch limit 2^64",
       Json::parse(
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fetch_messages","arguments":{"limit":18446744073709551615}}})"),
       "limit must lie between"},
      {"fetch peek text", tool_call(4, "fetch_messages", {{"peek", "yes"}}),
       "peek must be true or false"},
      {"peek with peek", tool_call(4, "peek_messages", {{"peek", false}}),
       "unknown argument \"peek\""},
      {"wait past 300 s", tool_call(4, "wait_for_messages", {{"timeout_seconds", 301}}),
       "timeout_seconds must lie between 0 and 300"},
      {"wait negative", tool_call(4, "wait_for_messages", {{"timeout_seconds", -1}}),
       "timeout_seconds must lie between 0 and 300"},
      {"list with an argument", tool_call(4, "list_owls", {{"all", true}}),
       "unknown argument \"all\""},
  };
  initialized();
  // The row that a refused fetch or wait would take if it ran in spite of its arguments; the count
  // at the end shows that it is still pending.
  spool("stays");
  for (const Case& c : cases) {
    const Json reply = answer(c.call);
    EXPECT_EQ(reply["id"], 4) << c.what;
    ASSERT_TRUE(reply.contains("result")) << c.what << ": " << reply;
    // The request itself was valid JSON-RPC, so the refusal travels in result with isError set and
    // not in the error member, which the cases of the previous test use.
    EXPECT_EQ(reply["result"]["isError"], true) << c.what;
    EXPECT_FALSE(reply["result"].contains("structuredContent")) << c.what;
    const std::string text = reply["result"]["content"][0]["text"];
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
  }
  EXPECT_TRUE(session.waits.empty());
  EXPECT_EQ(count_pending(perch), 1);
  // A refused send does not even create the perch of the owl it names.
  EXPECT_FALSE(std::filesystem::exists(*perch_dir("x")));
}

// JSON allows an escaped surrogate without its pair, as a client's string
// may hold one; the request is carried out with U+FFFD in its place, and
// every other escape is kept as written.
TEST_F(Mcp, ALoneSurrogateIsTakenAsTheReplacementCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(a\ud800b)",
       "a\xef\xbf\xbd"
       "b"},
      {R"(\udc00)", "\xef\xbf\xbd"},
      {R"(\ud800\ud800)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(end\ud800)", "end\xef\xbf\xbd"},
      {R"(\ud83d\ude00 \ud800)", "\xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {R"(\\ud800 \"\ud800\")", "\\ud800 \"\xef\xbf\xbd\""},
  };
  initialized();
  int id = 1;
  for (const auto& [escaped, stored] : cases) {
    // The line is put together as text so that the escapes reach the server as typed; dumping a
    // JSON string would escape the backslashes a second time. The id is raised here, so the reply
    // is compared with id - 1.
    const std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
        R"(,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"other","body":")" +
        escaped + R"("}}})";
    const auto out = send_line(line);
    ASSERT_EQ(out.size(), 1u) << escaped;
    const Json& reply = out[0];
    EXPECT_EQ(reply["id"], id - 1) << escaped;
    EXPECT_EQ(reply["result"]["structuredContent"]["route"], "spool") << escaped << ": " << reply;
  }
  auto rows = read_spool(*perch_dir("other"));
  ASSERT_TRUE(test::ok(rows));
  // One row for each case, in the order sent, so that row i can be compared with case i.
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*rows)[i].body, cases[i].second) << cases[i].first;
}

// Arrays and objects nested past MCP_MAX_DEPTH, in every place a request
// can hold them, are refused with the request's id where it can be read;
// the session goes on. The deep ones overflowed the stack when written
// out (a cancelled requestId) or copied (params).
TEST_F(Mcp, ValuesNestedTooDeepAreRefusedWhereverTheyAre) {
  // For n = 2 this gives [[]], and objects gives {"a":{"a":1}}. Both kinds are tried because both
  // count towards the depth.
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(n, '}');
    return text;
  };
  struct Case {
    const char* what;
    // Puts the deep text at one place of a request and returns the whole line.
    std::function<std::string(const std::string&)> line;
    Json id;  // of the error; discarded: no answer at all
  };
  const Case cases[] = {
      {"id",
       [](const std::string& deep) {
         return R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})";
       },
       nullptr},
      {"method",
       [](const std::string& deep) { return R"({"jsonrpc":"2.0","id":5,"method":)" + deep + "}"; },
       5},
      {"params",
       [](const std::string& deep) {
         return R"({"jsonrpc":"2.0","id":"p","method":"ping","params":)" + deep + "}";
       },
       "p"},
      {"a value in arguments",
       [](const std::string& deep) {
         // The id comes after the deep value here, so reading it means getting past that value
         // first; the error must still be answered under 6.
         return R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"send_message","arguments":{"to":"other","body":"b","x":)" +
                deep + R"(}},"id":6})";
       },
       6},
      {"the message itself", [](const std::string& deep) { return deep; }, nullptr},
      {"a cancelled requestId",
       [](const std::string& deep) {
         return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                deep + "}}";
       },
       Json(Json::value_t::discarded)},
      {"a notification's params",
       [](const std::string& deep) {
         return R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"x":)" + deep +
                "}}";
       },
       Json(Json::value_t::discarded)},
  };
  initialized();
  // Both depths are far past the bound of 64. Every case runs with both shapes at both depths on
  // one and the same session, so a line that harmed the session would show in the later ones.
  for (const std::size_t depth : {std::size_t{100000}, std::size_t{1000000}}) {
    for (const auto& deep : {arrays(depth), objects(depth)}) {
      for (const Case& c : cases) {
        const std::string line = c.line(deep);
        const auto out = mcp_handle_line(session, line, T0);
        // A discarded value stands for "no answer", since null is itself an id that some cases
        // expect. Cancellations and other notifications have no id, so even a refused one stays
        // without a reply.
        if (c.id.is_discarded()) {
          EXPECT_TRUE(out.empty()) << c.what << " at " << depth;
          continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.what << " at " << depth;
        const Json reply = Json::parse(out[0]);
        EXPECT_EQ(reply["id"], c.id) << c.what << " at " << depth;
        EXPECT_EQ(reply["error"]["code"], -32600) << c.what << " at " << depth;
        EXPECT_EQ(reply["error"]["message"],
                  "not a JSON-RPC 2.0 request: arrays and objects nested more than 64 levels deep");
      }
    }
  }
  // One of the cases is a send_message to "other"; had it been carried out, that perch would
  // exist.
  EXPECT_FALSE(std::filesystem::exists(*perch_dir("other"))) << "nothing was sent";
  EXPECT_EQ(answer(request(7, "ping"))["result"], Json::object());
}

// The bound is the message's own level and 63 below it: a request that
// deep is carried out.
TEST_F(Mcp, ValuesNestedToTheBoundAreAccepted) {
  initialized();
  auto nested = [](std::size_t levels) {  // levels below params
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The message, params and _meta are levels 1, 2 and 3, so with a bound of 64 the 61 arrays
  // inside end exactly at level 64. The line further down has one array more and reaches 65, which
  // is refused.
  const std::string at_bound =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"x":)" +
      nested(MCP_MAX_DEPTH - 3) + "}}}";
  EXPECT_EQ(answer(Json::parse(at_bound))["result"], Json::object());
  EXPECT_EQ(send_line(at_bound)[0]["result"], Json::object());
  const std::string past = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"x":)" +
                           nested(MCP_MAX_DEPTH - 2) + "}}}";
  EXPECT_EQ(send_line(past)[0]["error"]["code"], -32600);
}

// What a line cut off at its head says of its id: read where it comes
// before anything nested, as clients write it.
TEST(McpLineTooLong, IsRefusedWithTheIdWhenItsHeadNamesIt) {
  // Each head is the start of a line that was too long to be read whole. Id 12 and "s-1" stand at
  // the top level before anything nested and are used. The 3 inside params is not the request's
  // own id and gives null, as do an array, a fraction and a head without any id. The run of 70000
  // brackets checks that nesting does not hurt the reading of a head either.
  const std::pair<std::string, Json> cases[] = {
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"send_message","arguments":{"body":"aaaa)",
       12},
      {R"({"jsonrpc":"2.0","id":"s-1","method":"tools/call","params":{"x)", "s-1"},
      {R"({"method":"tools/call","params":{"id":3,"body":"aaa)", nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"body":"aaaa)", nullptr},
      {R"({"jsonrpc":"2.0","id":[1],"method":"x)", nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x)", nullptr},
      {std::string(70000, '['), nullptr},
      {"\x01 not JSON at all", nullptr},
  };
  for (const auto& [head, id] : cases) {
    const auto out = mcp_line_too_long(head);
    ASSERT_EQ(out.size(), 1u) << head.substr(0, 80);
    const Json reply = Json::parse(out[0]);
    EXPECT_EQ(reply["id"], id) << head.substr(0, 80);
    EXPECT_EQ(reply["error"]["code"], -32600);
    // The text names the bound itself, so a client can tell how long a line may be.
    EXPECT_EQ(reply["error"]["message"], "not a JSON-RPC 2.0 request: the line is longer than " +
                                             std::to_string(MCP_MAX_LINE) +
                                             " bytes, and was not read");
  }
}

TEST_F(Mcp, NotificationsAndClientAnswersGetNoReply) {
  // The last two lines have an id but no method, so they are answers from the client and not
  // requests; replying to them would itself be a mistake in the protocol. The cancellation names a
  // request 99 that does not exist and is passed over.
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})",
      R"({"jsonrpc":"2.0","id":7,"result":{}})",
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"no"}})",
  };
  // Sent once before initialize and once after it: the silence must not depend on the state of the
  // session, even where a request would get an error.
  for (const std::string& line : lines) EXPECT_TRUE(send_line(line).empty()) << line;
  initialized();
  for (const std::string& line : lines) EXPECT_TRUE(send_line(line).empty()) << line;
  EXPECT_EQ(answer(request(3, "ping")),
            (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
}

TEST_F(Mcp, PingIsAnsweredBeforeInitialize) {
  // Ping is an exception; tools/list at the same point gets -32600.
  EXPECT_EQ(answer(request(1, "ping"))["result"], Json::object());
}

TEST_F(Mcp, EveryToolHasBothSchemasAndEveryAnswerCarriesTextAndStructuredContent) {
  initialized();
  const Json tools = answer(request(1, "tools/list"))["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    // This is what makes an unknown argument an error for the client's own check as well as for
    // the server's.
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false) << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    EXPECT_TRUE(tool["description"].is_string());
    for (const auto& [argument, schema] : tool["inputSchema"]["properties"].items())
      EXPECT_TRUE(schema["description"].is_string()) << tool["name"] << " " << argument;
  }
  // The order is part of the check. The test of the hints relies on it when it compares by
  // position and takes tools[2] as wait_for_messages.
  EXPECT_EQ(names, (std::vector<std::string>{"send_message", "fetch_messages", "wait_for_messages",
                                             "peek_messages", "read_message", "list_owls"}));
  spool("one");
  const Json fetched = answer(tool_call(2, "fetch_messages"))["result"];
  EXPECT_EQ(fetched["content"][0]["type"], "text");
  // The text block is the same data as structuredContent, written as JSON, for clients that read
  // text alone.
  EXPECT_EQ(Json::parse(fetched["content"][0]["text"].get<std::string>()),
            fetched["structuredContent"]);
}

// What a host may decide without calling: only looking is read-only, and
// nothing deletes or reaches beyond this machine.
TEST_F(Mcp, EveryToolCarriesATitleAndItsHints) {
  struct Case {
    const char* name;
    bool read_only;
    bool idempotent;
  };
  // In the order in which the tools are listed. Taking a message changes what the next call
  // returns, so the tools that take are neither read-only nor idempotent; read_message counts as
  // one of them although its peek argument can keep it from taking.
  const Case cases[] = {{"send_message", false, false},      {"fetch_messages", false, false},
                        {"wait_for_messages", false, false}, {"peek_messages", true, true},
                        {"read_message", false, false},      {"list_owls", true, true}};
  initialized();
  const Json tools = answer(request(1, "tools/list"))["result"]["tools"];
  ASSERT_EQ(tools.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& tool = tools[i];
    ASSERT_EQ(tool["name"], cases[i].name);
    EXPECT_TRUE(tool["title"].is_string()) << cases[i].name;
    // The annotations are compared as a whole, so an extra or a missing hint fails too.
    EXPECT_EQ(tool["annotations"], (Json{{"title", tool["title"]},
                                         {"readOnlyHint", cases[i].read_only},
                                         {"destructiveHint", false},
                                         {"idempotentHint", cases[i].idempotent},
                                         {"openWorldHint", false}}))
        << cases[i].name;
  }
  const Json wait = tools[2]["inputSchema"]["properties"]["timeout_seconds"];
  EXPECT_EQ(wait["default"], MCP_DEFAULT_WAIT_SECONDS);
  // Many clients give up on a request after 60 s, so the default has to end a wait before that;
  // the default of 45 s is traced in AWaitWithoutATimeoutEndsBeforeTheClientsSixtySeconds.
  EXPECT_LT(MCP_DEFAULT_WAIT_SECONDS, 60);
  EXPECT_NE(wait["description"].get<std::string>().find("every 10 s"), std::string::npos);
}

TEST_F(Mcp, ListOwlsGivesTheOverviewAsData) {
  initialized();
  spool("one");
  spool("two");
  // Registered under the pid of a process that has ended, which is what makes its receiver stale
  // and live false. It has no perch, whereas "me" has a perch with two rows and no receiver, so
  // the two entries show opposite halves of the overview.
  ASSERT_TRUE(test::ok(
      register_agent("gone", "127.0.0.1:1", test::ended_process_pid(), "t", owlery_dir())));
  const Json listed = answer(tool_call(1, "list_owls"))["result"]["structuredContent"];
  EXPECT_TRUE(test::matches(listed, JsonObject::OwlList));
  const Json owls = listed["owls"];
  ASSERT_EQ(owls.size(), 2u) << owls;
  EXPECT_EQ(owls[0]["id"], "gone");
  EXPECT_EQ(owls[0]["live"], false);
  EXPECT_EQ(owls[0]["receiver"]["state"], "stale");
  EXPECT_EQ(owls[0]["receiver"]["address"], "127.0.0.1:1");
  EXPECT_EQ(owls[0]["has_perch"], false);
  EXPECT_EQ(owls[1]["id"], "me");
  EXPECT_EQ(owls[1]["receiver"], (Json{{"state", "none"}, {"address", nullptr}, {"pid", nullptr}}));
  EXPECT_EQ(owls[1]["pending"], 2);
  // Twenty characters is the length of a UTC time in the form 2026-05-27T07:00:00Z.
  EXPECT_EQ(owls[1]["oldest_pending_at"].get<std::string>().size(), 20u);
}

// A server that only watches the spool (another receiver holds the owl)
// says so in the protocol: a log notification once the client is ready,
// and list_owls.
TEST_F(Mcp, WatchingIsToldInALogNotificationAndInListOwls) {
  auto server = [&] {
    return answer(tool_call(9, "list_owls"))["result"]["structuredContent"]["server"];
  };
  // Before the handshake the reason is stored and nothing is sent; it comes out as the reply to
  // notifications/initialized below. That is also why this test does the handshake by hand.
  EXPECT_TRUE(mcp_set_watching(session, "me is held by the running process 7").empty());
  ASSERT_TRUE(answer(initialize_request())["result"]["capabilities"].contains("logging"));
  const auto told = send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["method"], "notifications/message");
  EXPECT_EQ(told[0]["params"]["level"], "warning");
  EXPECT_NE(told[0]["params"]["data"].get<std::string>().find("held by the running process 7"),
            std::string::npos);
  EXPECT_EQ(server(), (Json{{"owl", "me"},
                            {"receiving", false},
                            {"watching_because", "me is held by the running process 7"}}));
  // Repeating the same reason sends nothing, and neither does the empty reason, which means that
  // the session receives again and drops watching_because from list_owls. A new reason after that
  // is told once more.
  EXPECT_TRUE(mcp_set_watching(session, "me is held by the running process 7").empty());
  EXPECT_TRUE(mcp_set_watching(session, "").empty());
  EXPECT_EQ(server(), (Json{{"owl", "me"}, {"receiving", true}}));
  EXPECT_EQ(mcp_set_watching(session, "the spool takes no message").size(), 1u);
  // The message is sent at level warning, which lies below error, so after this the next reason
  // brings no notification. A level that the protocol does not know is refused as a wrong
  // parameter.
  EXPECT_EQ(answer(request(2, "logging/setLevel", {{"level", "error"}}))["result"], Json::object());
  EXPECT_TRUE(mcp_set_watching(session, "cannot listen").empty());
  EXPECT_EQ(answer(request(3, "logging/setLevel", {{"level", "loud"}}))["error"]["code"], -32602);
}

TEST_F(Mcp, SendSpoolsAndAnswersWithTheRowId) {
  initialized();
  // Takes row id 1, so that the id 2 in the answer can only come from the row that the send wrote.
  ASSERT_TRUE(test::ok(enqueue_message(*perch_dir("other"), "x", "before")));
  const Json sent =
      answer(tool_call(1, "send_message", {{"to", "other"}, {"body", "hi"}, {"ttl_seconds", 60}}));
  EXPECT_EQ(sent["result"]["structuredContent"],
            (Json{{"route", "spool"}, {"id", 2}, {"address", nullptr}}));
  auto rows = read_spool(*perch_dir("other"));
  ASSERT_TRUE(test::ok(rows));
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].from_id, "me");
  EXPECT_EQ((*rows)[1].body, "hi");
  EXPECT_EQ((*rows)[1].ttl_seconds, 60);
}

// With its stores held, as the server runs it, a send goes through the
// held connections, and still follows a spool that went between two sends.
TEST_F(Mcp, SendWithHeldStoresFollowsASpoolRemovedBetweenSends) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "an open spool cannot be removed on Windows";
  mcp_hold_stores(session);
  initialized();
  const std::filesystem::path other = *perch_dir("other");
  // The spool is removed after each send, so both sends must write row 1 of a new spool. A held
  // connection that still wrote to the removed file would answer with id 2 and leave nothing at
  // the path, where read_spool looks.
  for (int id : {1, 2}) {
    const Json sent = answer(tool_call(id, "send_message", {{"to", "other"}, {"body", "hi"}}));
    EXPECT_EQ(sent["result"]["structuredContent"],
              (Json{{"route", "spool"}, {"id", 1}, {"address", nullptr}}));
    ASSERT_EQ(read_spool(other)->size(), 1u);
    std::filesystem::remove_all(other);
  }
}

TEST_F(Mcp, SendToAnInvalidOwlIsAToolErrorWithTheCause) {
  initialized();
  // The argument is a string, as the schema asks, so it passes the argument check; the refusal
  // comes from the send itself and still arrives as a tool result.
  const Json result =
      answer(tool_call(1, "send_message", {{"to", "a/b"}, {"body", "hi"}}))["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("not a valid owl id"),
            std::string::npos);
  EXPECT_FALSE(result.contains("structuredContent"));
}

TEST_F(Mcp, FetchTakesOldestFirstAndPeekLeavesThemPending) {
  initialized();
  spool("one");
  spool("two");
  spool("three");
  // The peek shows the two oldest of three, and the fetch after it must give the same two, which
  // proves that the peek took nothing. The last fetch finds nothing and answers with an empty
  // list, not with an error.
  const Json peeked = answer(tool_call(1, "fetch_messages", {{"peek", true}, {"limit", 2}}));
  EXPECT_EQ(bodies(peeked), (std::vector<std::string>{"one", "two"}));
  const Json first = peeked["result"]["structuredContent"]["messages"][0];
  EXPECT_EQ(first["from"], "peer");
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["ttl_seconds"], 0);
  EXPECT_EQ(first["created_at"].get<std::string>().size(), 20u);  // 2026-05-27T07:00:00Z
  // Both members tell the same instant, once as text and once as seconds. With a ttl of 0 the
  // message has no expiry, so expires_at is null.
  EXPECT_EQ(first["created_at"], *json_time(first["created_at_epoch"].get<std::int64_t>()));
  EXPECT_EQ(first["expires_at"], nullptr);
  EXPECT_TRUE(test::matches(peeked["result"]["structuredContent"], JsonObject::Messages));
  EXPECT_EQ(bodies(answer(tool_call(2, "fetch_messages", {{"limit", 2}}))),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(bodies(answer(tool_call(3, "fetch_messages"))), (std::vector<std::string>{"three"}));
  EXPECT_TRUE(bodies(answer(tool_call(4, "fetch_messages"))).empty());
}

TEST_F(Mcp, ABodyThatIsNotUtf8IsAnsweredAsValidJson) {
  initialized();
  spool("caf\xff");
  auto out = mcp_handle_line(session, tool_call(1, "fetch_messages").dump(), T0);
  ASSERT_EQ(out.size(), 1u);
  // Parsing is part of the test, as the JSON library throws on invalid UTF-8. The byte ff comes
  // out as U+FFFD.
  EXPECT_EQ(bodies(Json::parse(out[0])), (std::vector<std::string>{"caf\xef\xbf\xbd"}));
}

TEST_F(Mcp, AWaitAnswersAtOnceWhenSomethingIsPending) {
  initialized();
  spool("ready");
  EXPECT_EQ(bodies(answer(tool_call(1, "wait_for_messages"))), (std::vector<std::string>{"ready"}));
  EXPECT_TRUE(session.waits.empty());
}

TEST_F(Mcp, AWaitIsAnsweredByAnArrivalThenTheNextByItsTimeout) {
  initialized();
  EXPECT_TRUE(send(tool_call(1, "wait_for_messages", {{"timeout_seconds", 30}})).empty());
  EXPECT_TRUE(
      send(tool_call(2, "wait_for_messages", {{"timeout_seconds", 5}, {"limit", 1}})).empty());
  ASSERT_EQ(session.waits.size(), 2u);
  // The nearest deadline of all the waits: the second ends at 5 s, the first at 30 s. At 2 s the
  // one row goes to the older wait, id 1, although the other would end sooner; the second is then
  // answered empty at 5 s.
  EXPECT_EQ(mcp_next_deadline(session), T0 + 5s);
  EXPECT_TRUE(serve(T0 + 1s).empty());
  spool("arrived");
  auto out = serve(T0 + 2s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_EQ(bodies(out[0]), (std::vector<std::string>{"arrived"}));
  out = serve(T0 + 5s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], 2);
  EXPECT_TRUE(bodies(out[0]).empty());
  EXPECT_TRUE(session.waits.empty());
  EXPECT_EQ(mcp_next_deadline(session), std::nullopt);
}

TEST_F(Mcp, ACancelledWaitEndsWithNoAnswer) {
  initialized();
  EXPECT_TRUE(send(tool_call(1, "wait_for_messages")).empty());
  EXPECT_TRUE(
      send_line(
          R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"wait_for_messages"}})")
          .empty());
  EXPECT_TRUE(
      send_line(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})")
          .empty());
  EXPECT_EQ(session.waits.size(), 2u);  // "1" is not 1
  EXPECT_TRUE(
      send_line(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})")
          .empty());
  ASSERT_EQ(session.waits.size(), 1u);
  // The id is kept as its JSON text, quotes included, which is how the number 1 and the string "1"
  // stay apart in the cancellations above.
  EXPECT_EQ(session.waits[0].request_id, "\"s\"");
  spool("late");
  auto out = serve(T0 + 1s, /*arrived=*/true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], "s");
}

TEST_F(Mcp, AWaitWithAProgressTokenReportsEveryTenSeconds) {
  initialized();
  Json call = tool_call(1, "wait_for_messages", {{"timeout_seconds", 25}});
  // The token goes into _meta of params and not into arguments, where it would be refused as an
  // unknown argument.
  call["params"]["_meta"] = {{"progressToken", "tok"}};
  EXPECT_TRUE(send(call).empty());
  EXPECT_TRUE(send(tool_call(2, "wait_for_messages", {{"timeout_seconds", 25}})).empty());
  // The next report comes before the end of either wait at 25 s, so it sets the deadline. The
  // reports fall at 10 s and 20 s with progress 1 and 2, and the second wait, which has no token,
  // stays silent. At 25 s both end, which gives two answers.
  EXPECT_EQ(mcp_next_deadline(session), T0 + 10s);
  EXPECT_TRUE(serve(T0 + 9s).empty());
  for (int n : {1, 2}) {
    auto out = serve(T0 + std::chrono::seconds(10 * n));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(
        out[0],
        (Json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params",
               {{"progressToken", "tok"}, {"progress", n}, {"message", "waiting for messages"}}}}));
  }
  EXPECT_EQ(serve(T0 + 25s).size(), 2u);
}

TEST_F(Mcp, AZeroTimeoutAnswersAtOnce) {
  initialized();
  EXPECT_TRUE(bodies(answer(tool_call(1, "wait_for_messages", {{"timeout_seconds", 0}}))).empty());
  EXPECT_TRUE(session.waits.empty());
}

TEST_F(Mcp, TheInboxIsListedReadWithoutTakingAndSubscribable) {
  initialized();
  spool("waiting");
  const Json listed = answer(request(1, "resources/list"))["result"]["resources"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["uri"], "qel://inbox");
  // Read twice: the second read finds the message again, since reading the resource does not take
  // it.
  for (int id : {2, 3}) {
    const Json contents =
        answer(request(id, "resources/read", {{"uri", "qel://inbox"}}))["result"]["contents"];
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0]["uri"], "qel://inbox");
    const Json messages = Json::parse(contents[0]["text"].get<std::string>())["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["body"], "waiting");
  }
  // An update is told only between subscribe and unsubscribe, so the same call is checked before,
  // between and after them.
  EXPECT_TRUE(mcp_inbox_updated(session).empty());
  EXPECT_EQ(answer(request(4, "resources/subscribe", {{"uri", "qel://inbox"}}))["result"],
            Json::object());
  auto updated = mcp_inbox_updated(session);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(Json::parse(updated[0]), (Json{{"jsonrpc", "2.0"},
                                           {"method", "notifications/resources/updated"},
                                           {"params", {{"uri", "qel://inbox"}}}}));
  EXPECT_EQ(answer(request(5, "resources/unsubscribe", {{"uri", "qel://inbox"}}))["result"],
            Json::object());
  EXPECT_TRUE(mcp_inbox_updated(session).empty());
}

TEST_F(Mcp, AWaitWithoutATimeoutEndsBeforeTheClientsSixtySeconds) {
  initialized();
  EXPECT_TRUE(send(tool_call(1, "wait_for_messages")).empty());
  EXPECT_EQ(mcp_next_deadline(session), T0 + 45s);
  EXPECT_TRUE(serve(T0 + 44s).empty());
  auto out = serve(T0 + 45s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], 1);
  EXPECT_TRUE(bodies(out[0]).empty());
}

// Until the server says that the answer is written, its rows are pending
// and the reader lock keeps every other reader out; an answer that could
// not be written leaves them pending.
TEST_F(Mcp, TakenRowsAreMarkedOnlyOnceTheAnswerIsWritten) {
  initialized();
  spool("one");
  spool("two");
  // The callback's true tells show_pending that the row was shown, which lets it be marked. Here
  // it should not be called at all: once because the lock is held, once because nothing is left.
  auto no_show = [](const SpooledMessage&, bool) { return true; };
  auto out = mcp_handle_line(session, tool_call(1, "fetch_messages").dump(), T0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bodies(Json::parse(out[0])), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(mcp_answer_in_flight(session));
  EXPECT_EQ(count_pending(perch), 2);
  // The lock is held by the session in this very process, and still the second reader is refused:
  // it shuts out another reader in the same process too. The wait of 0 ms makes the refusal come
  // at once.
  auto other = show_pending(perch, -1, no_show, 0ms);
  ASSERT_FALSE(other);
  ASSERT_TRUE(other.error().code == AgentErrorCode::ReaderBusy);
  EXPECT_EQ(other.error().holder_pid, test::own_pid());

  // A failed write lets go of the lock and keeps both the rows and the marker file, so the next
  // fetch gets the same two rows. Only when that answer is written do the rows and the marker go.
  ASSERT_TRUE(mcp_answer_written(session, false, T0).has_value());
  EXPECT_FALSE(mcp_answer_in_flight(session));
  EXPECT_EQ(count_pending(perch), 2);
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));

  EXPECT_EQ(bodies(answer(tool_call(2, "fetch_messages"))),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(count_pending(perch), 0);
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
  EXPECT_EQ(show_pending(perch, -1, no_show, 0ms), 0);  // the lock was let go
}

// Frames the receiver could not store come before the spool's rows, with
// id 0, answer a wait, and leave the session only with an answer written.
TEST_F(Mcp, FramesHeldUnstoredComeFirstAndGoOnlyOnceWritten) {
  initialized();
  spool("spooled");
  // Held in the session's memory and not in the spool, so there is no row id to give, and
  // count_pending does not count them.
  mcp_hold_unstored(session, "a", "held 1", 1000);
  mcp_hold_unstored(session, "b", "held 2", 1001);

  auto out = mcp_handle_line(session, tool_call(1, "fetch_messages", {{"limit", 1}}).dump(), T0);
  ASSERT_EQ(out.size(), 1u);
  const Json first = Json::parse(out[0])["result"]["structuredContent"];
  ASSERT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(first["messages"][0]["id"], 0);
  EXPECT_EQ(first["messages"][0]["from"], "a");
  EXPECT_EQ(first["messages"][0]["body"], "held 1");
  EXPECT_EQ(first["more"], 2) << "the other held frame and the spooled row";
  ASSERT_TRUE(mcp_answer_in_flight(session));
  ASSERT_TRUE(mcp_answer_written(session, false, T0).has_value());  // not written: kept

  // No limit is given and yet the spooled row is not included: an answer that carries held frames
  // carries nothing from the spool. The row comes with the following call.
  EXPECT_EQ(bodies(answer(tool_call(2, "fetch_messages"))),
            (std::vector<std::string>{"held 1", "held 2"}));
  EXPECT_EQ(count_pending(perch), 1) << "the spool's row waits for the next call";
  EXPECT_EQ(bodies(answer(tool_call(3, "fetch_messages"))), (std::vector<std::string>{"spooled"}));

  // A wait finds the one held meanwhile, without a look at the spool.
  EXPECT_TRUE(answer(tool_call(4, "wait_for_messages",
                               {{"timeout_seconds", 0}}))["result"]["structuredContent"]["messages"]
                  .empty());
  EXPECT_TRUE(send(tool_call(5, "wait_for_messages", {{"timeout_seconds", 30}})).empty());
  mcp_hold_unstored(session, "c", "held 3", 1002);
  const auto woken = serve(T0 + 1s);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]["id"], 5);
  EXPECT_EQ(bodies(woken[0]), (std::vector<std::string>{"held 3"}));
  EXPECT_TRUE(
      answer(tool_call(6, "fetch_messages"))["result"]["structuredContent"]["messages"].empty());
}

// A held frame too large for one answer goes in parts, one a take, each
// taken only once its answer is written; the frames after it come next.
TEST_F(Mcp, AHeldFrameTooLargeForAnAnswerIsCarriedInParts) {
  std::string body;
  // Repeats one quote and two euro signs, 7 bytes in all, which ends at 5,000,002 bytes. The quote
  // grows when it is escaped and the three-byte sign must not be split, so the size of a part
  // cannot be had by simple division.
  for (std::size_t i = 0; body.size() < 5'000'000; ++i) body += i % 3 ? "\xe2\x82\xac" : "\"";
  initialized();
  mcp_hold_unstored(session, "big", body, 1000);
  mcp_hold_unstored(session, "small", "after", 1001);
  std::string whole;
  for (int call = 1;; ++call) {
    const auto out = mcp_handle_line(session, tool_call(call, "fetch_messages").dump(), T0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].size(), MCP_ANSWER_BUDGET);
    const Json got = Json::parse(out[0])["result"]["structuredContent"];
    ASSERT_EQ(got["messages"].size(), 1u) << call;
    const Json& part = got["messages"][0];
    EXPECT_EQ(part["id"], 0);
    EXPECT_EQ(part["from"], "big");
    // Offsets count bytes of the frame itself, not of its escaped form, and start where the parts
    // taken so far end.
    EXPECT_EQ(part["offset"], whole.size());
    EXPECT_EQ(part["size"], body.size());
    // The one left is the small frame behind it; the rest of the big frame is not counted.
    EXPECT_EQ(got["more"], 1);
    // Nothing is added to whole here, so the check of offset in the next round demands the same
    // part again.
    if (call == 2) {  // not written: the same part again
      ASSERT_TRUE(mcp_answer_written(session, false, T0).has_value());
      continue;
    }
    ASSERT_TRUE(mcp_answer_written(session, true, T0).has_value());
    whole += part["body"].get<std::string>();
    if (!part["truncated"].get<bool>()) break;
    // Ends the test should truncated stay true for good.
    ASSERT_LT(call, 20);
  }
  EXPECT_TRUE(whole == body) << "the parts put together differ from the frame";
  EXPECT_EQ(bodies(answer(tool_call(50, "fetch_messages"))), (std::vector<std::string>{"after"}));
}

// A body larger than one answer, read part by part from each next_offset:
// put together, the parts are the body byte for byte, whatever sits at the
// cuts (multi-byte sequences, escapes); each part's line fits the budget.
// Only the written answer carrying the last part takes the message.
TEST_F(Mcp, AMessageTooLargeForAnAnswerIsReadWholeInParts) {
  std::string body;
  // Characters of one to four bytes and others that JSON must escape. The index formula mixes
  // them: i from 0 to 4 picks pieces 0, 7, 6, 6 and 5, so a cut can fall next to different kinds
  // of neighbours.
  const char* pieces[] = {"a",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                          "\"", "\n",       "\\",           "\x01"};
  for (std::size_t i = 0; body.size() < 9'000'000; ++i)
    body += pieces[(i * 7 + i / 3) % std::size(pieces)];
  initialized();
  spool("before");
  spool(body, "big-sender");
  spool("after");
  // The second row spooled. The fetch below takes rows 1 and 3 and names this one in too_large, so
  // from there on it is the one pending row.
  const std::int64_t id = 2;
  const Json fetched = answer(tool_call(1, "fetch_messages"))["result"]["structuredContent"];
  EXPECT_EQ(fetched["messages"].size(), 2u) << "the others, whole";
  ASSERT_EQ(fetched["too_large"].size(), 1u) << fetched;
  EXPECT_EQ(fetched["too_large"][0]["id"], id);
  EXPECT_NE(fetched["note"].get<std::string>().find("read_message"), std::string::npos);

  std::string whole;
  int parts = 0;
  for (std::int64_t offset = 0;;) {
    const auto out = mcp_handle_line(
        session, tool_call(10 + parts, "read_message", {{"id", id}, {"offset", offset}}).dump(),
        T0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].size(), MCP_ANSWER_BUDGET);
    const Json part = Json::parse(out[0])["result"]["structuredContent"];
    ASSERT_TRUE(part.contains("body")) << out[0].substr(0, 300);
    ++parts;
    EXPECT_EQ(part["offset"], offset);
    EXPECT_EQ(part["size"], body.size());
    EXPECT_EQ(part["from"], "big-sender");
    whole += part["body"].get<std::string>();
    const bool last = !part["truncated"].get<bool>();
    // A part that is not the last takes nothing, so there is no lock to hold while the client asks
    // for the next one.
    EXPECT_EQ(mcp_answer_in_flight(session), last) << "only the last part takes it";
    EXPECT_EQ(count_pending(perch).value_or(-1), 1) << "not marked before its answer is written";
    if (last) {
      EXPECT_FALSE(part.contains("next_offset"));
      // The last part is first reported as not written, which must leave the message pending. The
      // call after it reads the same offset again and is written, and that takes the message.
      ASSERT_TRUE(mcp_answer_written(session, false, T0).has_value());
      EXPECT_EQ(count_pending(perch).value_or(-1), 1) << "an answer not written takes nothing";
      (void)written(
          mcp_handle_line(
              session, tool_call(99, "read_message", {{"id", id}, {"offset", offset}}).dump(), T0),
          T0);
      break;
    }
    ASSERT_TRUE(mcp_answer_written(session, true, T0).has_value());
    offset = part["next_offset"].get<std::int64_t>();
    // Each part must move the offset forward, or the loop would not end.
    EXPECT_GT(offset, part["offset"].get<std::int64_t>());
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of nine million bytes;
  // other tests with large bodies do the same.
  EXPECT_TRUE(whole == body) << "parts put together differ from the body";
  EXPECT_GE(parts, 3);
  EXPECT_EQ(count_pending(perch).value_or(-1), 0) << "before and after were taken first";
  EXPECT_TRUE(
      answer(tool_call(3, "fetch_messages"))["result"]["structuredContent"]["messages"].empty());
}

// What read_message refuses, as a result the model reads; peek reads the
// last part without taking.
TEST_F(Mcp, ReadMessageTakesOnlyAPendingMessageAndPeekTakesNothing) {
  initialized();
  spool("small");
  const Json peeked = answer(tool_call(1, "read_message", {{"id", 1}, {"peek", true}}))["result"];
  EXPECT_EQ(peeked["structuredContent"]["body"], "small");
  EXPECT_EQ(peeked["structuredContent"]["truncated"], false);
  EXPECT_EQ(peeked["structuredContent"]["size"], 5);
  EXPECT_EQ(count_pending(perch), 1);
  // Offset 2 of "small" leaves "all". Even a part that reaches the end of the message takes
  // nothing when peek is set.
  const Json tail =
      answer(tool_call(2, "read_message", {{"id", 1}, {"offset", 2}, {"peek", true}}))["result"];
  EXPECT_EQ(tail["structuredContent"]["body"], "all");
  struct Case {
    const char* what;
    Json args;
    const char* says;
  };
  // The first two cases pass the argument check and fail on the state of the spool: there is no
  // row 7, and offset 6 lies beyond the 5 bytes of row 1. The rest are refused for the arguments
  // alone. Row 1 must outlive them all, as it is read afterwards.
  const Case cases[] = {
      {"no such row", {{"id", 7}}, "message 7 of me is not pending"},
      {"past the end",
       {{"id", 1}, {"offset", 6}},
       "offset 6 lies past the end of message 1, of 5 bytes"},
      {"no id", Json::object(), "id is required"},
      {"id 0", {{"id", 0}}, "id must lie between 1 and"},
      {"negative offset", {{"id", 1}, {"offset", -1}}, "offset must lie between 0 and"},
      {"unknown argument", {{"id", 1}, {"limit", 1}}, "unknown argument \"limit\""},
  };
  for (const Case& c : cases) {
    const Json result = answer(tool_call(3, "read_message", c.args))["result"];
    EXPECT_EQ(result["isError"], true) << c.what;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find(c.says), std::string::npos)
        << c.what << ": " << result;
  }
  EXPECT_EQ(
      answer(tool_call(4, "read_message", {{"id", 1}}))["result"]["structuredContent"]["body"],
      "small");
  EXPECT_EQ(count_pending(perch), 0);
  const Json again = answer(tool_call(5, "read_message", {{"id", 1}}))["result"];
  EXPECT_EQ(again["isError"], true) << "taken already";
}

// Two waits and two rows: the second wait takes only once the first
// answer's row is marked, and takes the other row.
TEST_F(Mcp, AtMostOneAnswersRowsAreInFlight) {
  initialized();
  EXPECT_TRUE(send(tool_call(1, "wait_for_messages", {{"limit", 1}})).empty());
  EXPECT_TRUE(send(tool_call(2, "wait_for_messages", {{"limit", 1}})).empty());
  spool("first");
  spool("second");
  // Called without the helper so that the first answer stays in flight. The second row is pending
  // as well, yet the second wait gets nothing until the first answer is reported as written.
  auto out = mcp_serve_waits(session, T0 + 1s, /*arrived=*/true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0])["id"], 1);
  EXPECT_TRUE(mcp_answer_in_flight(session));
  EXPECT_EQ(session.waits.size(), 1u);
  ASSERT_TRUE(mcp_answer_written(session, true, T0 + 1s).has_value());
  EXPECT_EQ(count_pending(perch), 1);
  auto next = serve(T0 + 1s);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["id"], 2);
  EXPECT_EQ(bodies(next[0]), (std::vector<std::string>{"second"}));
  EXPECT_TRUE(session.waits.empty());
}

// A server takes from past the rows it saw delivered: rows that another
// server puts back below them (its client cancelled) are still taken once
// nothing is pending above them, and the marker says they are there.
TEST_F(Mcp, RowsPutBackBelowWhatAServerSawDeliveredAreStillTaken) {
  initialized();
  McpSession other{.owl = "me", .perch = perch, .server_version = "9.9.9"};
  // The helpers work on the member session, so swapping changes which of two servers on one perch
  // they speak for. The new server takes rows 1 and 2, then the first server takes row 3, and then
  // the new one is told that its request 1 was cancelled and puts rows 1 and 2 back. Both servers
  // have a request 1 of their own.
  std::swap(session, other);
  initialized();
  spool("one");
  spool("two");
  EXPECT_EQ(bodies(answer(tool_call(1, "fetch_messages"))),
            (std::vector<std::string>{"one", "two"}));
  std::swap(session, other);
  spool("three");
  EXPECT_EQ(bodies(answer(tool_call(1, "fetch_messages"))), (std::vector<std::string>{"three"}));
  std::swap(session, other);
  EXPECT_TRUE(send(Json{{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", {{"requestId", 1}}}})
                  .empty());
  std::swap(session, other);
  EXPECT_EQ(count_pending(perch), 2);
  EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages"));
  // Rows 1 and 2 lie below row 3, which this server has already seen delivered. Looking only past
  // row 3 would leave them pending for good.
  EXPECT_EQ(bodies(answer(tool_call(2, "wait_for_messages"))),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(std::filesystem::exists(perch / ".has-messages"));
  spool("four");
  EXPECT_EQ(bodies(answer(tool_call(3, "fetch_messages"))), (std::vector<std::string>{"four"}));
  EXPECT_EQ(count_pending(perch), 0);
}

// Another reader (qel recv, qel hook) holds the lock while it shows a row:
// a fetch says who holds it and takes nothing, a wait goes on waiting and
// tries again, and then takes only what the other reader left.
TEST_F(Mcp, ATakeNeverSharesTheReaderLock) {
  initialized();
  spool("shown by the other reader");
  spool("left for the wait");
  // The callback runs while show_pending holds the lock, so all the calls in it meet a busy spool.
  // The fetch gives up with the pid of the holder, while the wait stays and sets its next try at
  // T0 + MCP_READER_LOCK_WAIT; that try fails as well, as the lock is still held. Returning true
  // marks the first row, which leaves the second for the wait.
  auto shown = show_pending(perch, 1, [&](const SpooledMessage&, bool) {
    const Json fetched = answer(tool_call(1, "fetch_messages"))["result"];
    EXPECT_EQ(fetched["isError"], true);
    const std::string text = fetched["content"][0]["text"];
    EXPECT_NE(text.find("being read by process " + std::to_string(test::own_pid())),
              std::string::npos)
        << text;
    EXPECT_TRUE(send(tool_call(2, "wait_for_messages", {{"timeout_seconds", 30}})).empty());
    EXPECT_EQ(session.waits.size(), 1u);
    EXPECT_EQ(mcp_next_deadline(session), T0 + MCP_READER_LOCK_WAIT);
    EXPECT_TRUE(serve(T0 + MCP_READER_LOCK_WAIT, /*arrived=*/true).empty());
    EXPECT_EQ(count_pending(perch), 2);
    return true;
  });
  ASSERT_EQ(shown, 1);
  auto out = serve(T0 + 2 * MCP_READER_LOCK_WAIT);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], 2);
  EXPECT_EQ(bodies(out[0]), (std::vector<std::string>{"left for the wait"}));
  EXPECT_EQ(count_pending(perch), 0);
}

// A client that gave up on a request (its time-out) before it read the
// answer sends notifications/cancelled and drops the answer: what it took
// goes back to pending, but only the rows as they were taken, and only for
// the request the cancellation names, once, soon after the answer.
TEST_F(Mcp, ACancelAfterTheAnswerPutsWhatItTookBack) {
  // What happens besides the one cancellation: nothing, a second cancellation after the rows were
  // taken again, or a spool removed and made anew before the first.
  enum class Then { Nothing, CancelAgain, SpoolMadeAnew };
  struct Case {
    const char* what;
    Json cancelled;
    std::chrono::seconds later;
    Then then;
    std::int64_t pending;  // afterwards
  };
  // The window includes its end: a cancellation at exactly MCP_CANCEL_WINDOW puts both rows back,
  // one second later puts back none. Request 2 and the text "1" do not name the request that was
  // answered.
  const Case cases[] = {
      {"at once", 1, 0s, Then::Nothing, 2},
      {"at the end of the window", 1, MCP_CANCEL_WINDOW, Then::Nothing, 2},
      {"past the window", 1, MCP_CANCEL_WINDOW + 1s, Then::Nothing, 0},
      {"another request", 2, 0s, Then::Nothing, 0},
      {"the id as text", "1", 0s, Then::Nothing, 0},
      {"a second time, after a new take", 1, 0s, Then::CancelAgain, 0},
      {"a row that took the id since", 1, 0s, Then::SpoolMadeAnew, 0},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    // Windows refuses to remove a spool that a connection holds open, and
    // the session keeps its spool open from one take to the next.
    if (c.then == Then::SpoolMadeAnew) continue;
#endif
    // Each case gets an owl of its own, me-0, me-1 and so on, numbered by its place in the table,
    // so no rows are left over from the case before.
    const std::string owl = std::string("me-") + std::to_string(&c - cases);
    perch = *perch_dir(owl);
    session = McpSession{.owl = owl, .perch = perch, .server_version = "9.9.9"};
    initialized();
    spool("one");
    spool("two");
    EXPECT_EQ(bodies(answer(tool_call(1, "wait_for_messages"))),
              (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(count_pending(perch), 0) << c.what;
    auto cancel = [&](McpClock::time_point at) {
      EXPECT_TRUE(send(Json{{"jsonrpc", "2.0"},
                            {"method", "notifications/cancelled"},
                            {"params", {{"requestId", c.cancelled}, {"reason", "timed out"}}}},
                       at)
                      .empty());
    };
    if (c.then == Then::SpoolMadeAnew) {
      // The new spool starts again at id 1, and its row is taken by another reader. Going by the
      // id alone, the cancellation would put that row back and leave one pending.
      std::filesystem::remove_all(perch);
      spool("a longer one");
      ASSERT_TRUE(test::ok(take_pending(perch, 10)));
    }
    cancel(T0 + c.later);
    // The first cancellation has put both rows back, and request 3 takes them anew. Naming request
    // 1 again must not undo the take of request 3.
    if (c.then == Then::CancelAgain) {
      EXPECT_EQ(bodies(answer(tool_call(3, "fetch_messages"))),
                (std::vector<std::string>{"one", "two"}));
      cancel(T0);
    }
    EXPECT_EQ(count_pending(perch), c.pending) << c.what;
    if (c.pending == 2) {
      EXPECT_TRUE(std::filesystem::exists(perch / ".has-messages")) << c.what;
      EXPECT_EQ(bodies(answer(tool_call(4, "fetch_messages"))),
                (std::vector<std::string>{"one", "two"}))
          << c.what;
    }
  }
}

// Bodies around the budget, fetched until an answer carries none: every
// answer line within the budget, every body that fits carried whole, once,
// oldest first, marked only once its answer is written; one too large
// never carried nor marked, but named with its size; `more` the count left
// for a later answer.
TEST_F(Mcp, AnswersCarryAsManyWholeMessagesAsFitTheBudget) {
  const std::string medium(300'000, 'm');
  // A tool result holds each body twice: one of half the budget fits
  // with room to spare, one a little over half never does.
  const std::string fits(2'000'000, 'f');
  // Twice 2,100,000 is 4.2 million bytes and past the budget, while twice 2,000,000 still fits.
  // The escaped body below has just 400,000 bytes but costs 6 + 7 = 13 for each, so 5.2 million.
  const std::string just_over(2'100'000, 'o');
  // Each control byte is six in the JSON, seven in the text of it.
  const std::string escaped(400'000, '\x01');
  const std::string oversized(11 << 20, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    std::vector<std::size_t> too_large;  // indexes into bodies
    std::size_t answers;                 // that carry messages
  };
  // A medium body costs about 600,000 bytes, so six fit and seven, at 4.2 million, do not: twenty
  // go as 6, 6, 6 and 2, in four answers. In the last case the first medium one and the one that
  // fits cannot share an answer; order is kept, so the first goes alone, the large one alone and
  // the last two together, which makes three.
  const Case cases[] = {
      {"many medium", std::vector<std::string>(20, medium), {}, 4},
      {"one that fits", {fits}, {}, 1},
      {"one just over", {just_over}, {0}, 0},
      {"one whose escapes make it too large", {escaped}, {0}, 0},
      {"an oversized one between small ones", {"before", oversized, "after"}, {1}, 1},
      {"medium ones around one that fits", {medium, fits, medium, medium}, {}, 3},
  };
  for (const Case& c : cases) {
    const std::string owl = std::string("budget-") + std::to_string(&c - cases);
    perch = *perch_dir(owl);
    session = McpSession{.owl = owl, .perch = perch, .server_version = "9.9.9"};
    initialized();
    // The index at the end makes every body different, so a lost, doubled or misplaced one is
    // noticed. It also adds to the size that too_large must name.
    for (std::size_t i = 0; i < c.bodies.size(); ++i) spool(c.bodies[i] + std::to_string(i));
    std::vector<std::string> carried;
    std::size_t answers = 0;
    for (int id = 1;; ++id) {
      const std::int64_t before = *count_pending(perch);
      auto out = mcp_handle_line(session, tool_call(id, "fetch_messages").dump(), T0);
      ASSERT_EQ(out.size(), 1u) << c.what;
      EXPECT_LE(out[0].size(), MCP_ANSWER_BUDGET) << c.what;
      EXPECT_EQ(*count_pending(perch), before) << c.what;  // nothing marked before the write
      const Json reply = Json::parse(out[0]);
      ASSERT_TRUE(mcp_answer_written(session, true, T0).has_value());
      const Json& result = reply["result"]["structuredContent"];
      EXPECT_EQ(Json::parse(reply["result"]["content"][0]["text"].get<std::string>()), result)
          << c.what;
      const auto got = bodies(reply);
      const Json named = result.value("too_large", Json::array());
      // Each answer names all the messages that are too large, including the last answer, which
      // carries nothing.
      ASSERT_EQ(named.size(), c.too_large.size()) << c.what;
      for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_EQ(named[i]["id"], c.too_large[i] + 1) << c.what;
        EXPECT_EQ(named[i]["size"],
                  c.bodies[c.too_large[i]].size() + std::to_string(c.too_large[i]).size())
            << c.what;
      }
      if (!named.empty()) {
        EXPECT_NE(result["note"].get<std::string>().find("`qel recv " + owl + "`"),
                  std::string::npos);
      }
      // What is left is either counted in more or named in too_large, not both. For the oversized
      // body between two small ones, the first answer carries two, leaving 0 more and 1 named, and
      // 1 is pending.
      EXPECT_EQ(*count_pending(perch),
                result.value("more", 0) + static_cast<std::int64_t>(named.size()))
          << c.what;
      if (got.empty()) break;
      ++answers;
      carried.insert(carried.end(), got.begin(), got.end());
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.bodies.size(); ++i)
      if (std::ranges::find(c.too_large, i) == c.too_large.end()) {
        expected.push_back(c.bodies[i] + std::to_string(i));
      }
    EXPECT_TRUE(carried == expected) << c.what << ": " << carried.size() << " carried";
    EXPECT_EQ(answers, c.answers) << c.what;
    // What no answer could carry is pending still, whole.
    auto left = read_spool(perch);
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->size(), c.too_large.size()) << c.what;
    for (std::size_t i = 0; i < left->size(); ++i)
      EXPECT_TRUE((*left)[i].body == c.bodies[c.too_large[i]] + std::to_string(c.too_large[i]))
          << c.what;
  }
}

// A pending body larger than the client takes: peek and the inbox answer
// within the budget with the rest, naming it, and take nothing.
TEST_F(Mcp, PeekAndTheInboxNameWhatIsTooLargeAndAnswerTheRest) {
  initialized();
  spool(std::string(11 << 20, 'x'));
  spool("small");
  for (int id : {1, 2}) {
    auto out = mcp_handle_line(session,
                               tool_call(id, id == 1 ? "peek_messages" : "fetch_messages",
                                         id == 1 ? Json::object() : Json{{"peek", true}})
                                   .dump(),
                               T0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].size(), MCP_ANSWER_BUDGET);
    const Json result = Json::parse(out[0])["result"]["structuredContent"];
    EXPECT_EQ(bodies(Json::parse(out[0])), (std::vector<std::string>{"small"}));
    EXPECT_EQ(result["too_large"],
              (Json::array({{{"id", 1}, {"from", "peer"}, {"size", 11 << 20}}})));
    // The one row left out is named in too_large, and more does not count it again.
    EXPECT_FALSE(result.contains("more"));
  }
  auto out =
      mcp_handle_line(session, request(3, "resources/read", {{"uri", "qel://inbox"}}).dump(), T0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_LE(out[0].size(), MCP_ANSWER_BUDGET);
  const Json inbox =
      Json::parse(Json::parse(out[0])["result"]["contents"][0]["text"].get<std::string>());
  ASSERT_EQ(inbox["messages"].size(), 1u);
  EXPECT_EQ(inbox["messages"][0]["body"], "small");
  EXPECT_EQ(inbox["too_large"][0]["id"], 1);
  EXPECT_FALSE(mcp_answer_in_flight(session));
  EXPECT_EQ(count_pending(perch), 2);
}

// A wait is answered once with the name of a message too large for it,
// and then waits for what it can carry.
TEST_F(Mcp, AWaitNamesATooLargeMessageOnceThenWaits) {
  initialized();
  spool(std::string(5 << 20, 'x'));
  const Json first = answer(tool_call(1, "wait_for_messages"))["result"]["structuredContent"];
  EXPECT_TRUE(first["messages"].empty());
  EXPECT_EQ(first["too_large"][0]["id"], 1);
  // The session has already named row 1, so this wait does not end at once because of it. When a
  // row that fits arrives, the answer carries that row and names the large one again.
  EXPECT_TRUE(send(tool_call(2, "wait_for_messages", {{"timeout_seconds", 30}})).empty());
  EXPECT_TRUE(serve(T0 + 1s).empty());
  ASSERT_EQ(session.waits.size(), 1u);
  spool("carried");
  auto out = serve(T0 + 2s, /*arrived=*/true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], 2);
  EXPECT_EQ(bodies(out[0]), (std::vector<std::string>{"carried"}));
  EXPECT_EQ(out[0]["result"]["structuredContent"]["too_large"][0]["id"], 1);
  EXPECT_EQ(count_pending(perch), 1);
}

// Texts that JSON escapes in every way, and bytes that are not UTF-8.
const std::string AWKWARD_TEXTS[] = {
    "",
    "plain",
    "q\"uo\\te/",
    std::string("line\nfeed\ttab\r\b\f \x01\x1f\x7f nul:\0.", 27),
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa6\x89 \xef\xbf\xbd",
    "lone \x80, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, ends \xe2",
    "\xff\xfe",
};

// Appending a text as a JSON string, or only its escape, is what mcp_dump
// makes of it as a JSON value.
TEST(McpJsonText, AStringIsWrittenAsDumpWritesIt) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::vector<std::string> texts(std::begin(AWKWARD_TEXTS), std::end(AWKWARD_TEXTS));
  texts.push_back(every_byte);
  // All 256 bytes together are not valid UTF-8, so this ASCII half is added as a valid text that
  // holds every control character and also reaches the check of append_json_escaped.
  texts.push_back(every_byte.substr(0, 128));
  // Longer than a word each way, each escape at each place in a word.
  for (const char* escape : {"\"", "\\", "\n", "\x1f", "\x01", "\xc3\xa9"})
    for (std::size_t at = 0; at < 17; ++at)
      texts.push_back(std::string(at, 'a') + escape + "bcdefgh");
  for (const std::string& text : texts) {
    const std::string shown = Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    const std::string dumped = mcp_dump(Json(text));
    // Starts with a bracket to show that the text is appended and what was there before is kept.
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dumped) << shown;
    // The bare escape is compared for valid UTF-8 only; the quoted form above is compared for the
    // other texts too, where bad bytes are replaced.
    if (!is_valid_utf8(text)) continue;
    std::string escaped = "[";
    append_json_escaped(escaped, text);
    EXPECT_EQ(escaped, "[" + dumped.substr(1, dumped.size() - 2)) << shown;
  }
}

// An answer carrying messages, written as text, is byte for byte the dump
// of the same answer built as JSON, for both carriers, every optional
// member and awkward text in each field; and each message costs the line
// exactly what mcp_line_cost says.
TEST(McpJsonText, AnAnswerLineIsByteForByteTheDumpOfItsJson) {
  std::vector<SpooledMessage> rows;
  std::int64_t id = 1;
  for (const std::string& text : AWKWARD_TEXTS)
    rows.push_back({.id = id++, .from_id = text, .body = text, .created_at = 1'700'000'000});
  rows.push_back({.id = id++, .from_id = "s", .body = "ttl", .created_at = 5, .ttl_seconds = 30});
  // Adding the ttl of 1 to the largest 64-bit number would overflow, so the writers must cope with
  // times that cannot be told. The next row has a time before 1970.
  rows.push_back({.id = id++,
                  .from_id = "s",
                  .body = "no times",
                  .created_at = std::numeric_limits<std::int64_t>::max(),
                  .ttl_seconds = 1});
  rows.push_back({.id = id++, .from_id = "s", .body = "before 1970", .created_at = -1});
  const McpSession session{.owl = "owl \"q\"", .perch = "unused", .server_version = "1"};
  const Json too_large = Json::array({{{"id", 7}, {"from", "bad \xff"}, {"size", 5'000'000}},
                                      {{"id", 9}, {"from", ""}, {"size", 1}}});
  struct Shape {
    const char* what;
    std::size_t messages;  // the first of rows
    std::int64_t more;
    bool named;
  };
  const Shape shapes[] = {
      {"none", 0, 0, false},      {"all", rows.size(), 0, false},
      {"one, more", 1, 3, false}, {"all, at least more", rows.size(), MCP_MORE_COUNTED, false},
      {"named only", 0, 0, true}, {"all of it", rows.size(), 99, true},
  };
  for (const McpCarrier carrier : {McpCarrier::Tool, McpCarrier::Resource}) {
    for (const Json& request_id : {Json(7), Json(-3), Json("id \"x\"\n")}) {
      for (const bool taking : {true, false}) {
        for (const Shape& shape : shapes) {
          SCOPED_TRACE(std::string(shape.what) +
                       (carrier == McpCarrier::Tool ? ", tool" : ", inbox") + ", id " +
                       request_id.dump() + (taking ? ", taking" : ""));
          McpFitted fitted;
          fitted.more = shape.more;
          Json structured = {{"messages", Json::array()}};
          for (std::size_t i = 0; i < shape.messages; ++i) {
            // The same row goes through both writers, once as text for the line under test and
            // once as JSON for the line it is compared with.
            fitted.messages.push_back(mcp_item(mcp_message_text(rows[i])));
            structured["messages"].push_back(mcp_message_json(rows[i]));
          }
          if (shape.named) fitted.too_large = too_large;
          const std::string line = mcp_fitted_line(session, carrier, request_id, fitted, taking);
          const Json parsed = Json::parse(line);
          const Json got =
              carrier == McpCarrier::Tool
                  ? parsed["result"]["structuredContent"]
                  : Json::parse(parsed["result"]["contents"][0]["text"].get<std::string>());
          // The members must be added in this order, more, too_large, note, because ordered_json
          // keeps the order of insertion and the comparison is of bytes.
          if (shape.more > 0) structured["more"] = shape.more;
          if (shape.named) structured["too_large"] = too_large;
          if (shape.more > 0 || shape.named) {
            ASSERT_TRUE(got.contains("note"));
            // The note's wording is copied from the line under test, so this test checks its place
            // and escaping but not its words; those are checked in the last test.
            structured["note"] = got["note"];
          }
          const Json result =
              carrier == McpCarrier::Tool
                  ? mcp_tool_result(structured)
                  : Json{{"contents", Json::array({{{"uri", "qel://inbox"},
                                                    {"mimeType", "application/json"},
                                                    {"text", mcp_dump(structured)}}})}};
          EXPECT_EQ(line, mcp_response(request_id, result));
          if (shape.messages == 0) continue;
          // The last message's cost is what it adds to the line: its comma
          // counted, which the first goes without.
          McpFitted fewer = fitted;
          fewer.messages.pop_back();
          // A message costs its text and one comma. With a single message no comma is written, so
          // it is added here: two for a tool result, which holds the list both in the text block
          // and in structuredContent, and one for the inbox, which holds it once.
          EXPECT_EQ(line.size() -
                        mcp_fitted_line(session, carrier, request_id, fewer, taking).size() +
                        (shape.messages == 1 ? (carrier == McpCarrier::Tool ? 2 : 1) : 0),
                    mcp_line_cost(carrier, fitted.messages.back()));
        }
      }
    }
  }
}

// `more` counts the pending messages an answer leaves for later exactly up
// to MCP_MORE_COUNTED, and from there says "at least" that many, in the
// note too: for a held frame's answer, peek, the inbox, fetch and wait,
// whether the limit or the budget ends the answer.
TEST_F(Mcp, MoreCountsWhatIsLeftUpToItsBoundAndThenSaysAtLeast) {
  initialized();
  constexpr int ROWS = 240;
  const std::string body(30'000, 'b');  // about 69 to a tool result, 139 to the inbox
  for (int i = 0; i < ROWS; ++i) spool(body + std::to_string(i));
  mcp_hold_unstored(session, "held", "held frame", 1000);
  // Here left is the number of messages that remain pending after the answer. With 240 left, more
  // must be 100 and the note must say "at least"; with 33 left, more is 33 and the note begins
  // with "33 more pending". Exactly 100 left also reads as "at least 100".
  auto check = [&](const Json& structured, std::int64_t left) {
    const std::int64_t more = structured.value("more", std::int64_t{0});
    EXPECT_EQ(more, std::min(left, MCP_MORE_COUNTED)) << left << " left";
    const std::string note = structured.value("note", "");
    EXPECT_EQ(note.find("at least 100 more are pending") != std::string::npos ||
                  note.find("At least 100 more are pending") != std::string::npos,
              more == MCP_MORE_COUNTED)
        << note;
    if (more > 0 && more < MCP_MORE_COUNTED) {
      EXPECT_EQ(note.find(std::to_string(more) + " more pending"), 0u) << note;
    }
  };
  int id = 1;
  {
    // The held frame is not a row of the spool, so all 240 rows are left behind it.
    const Json got = answer(tool_call(id++, "fetch_messages", {{"limit", 1}}));
    EXPECT_EQ(bodies(got), (std::vector<std::string>{"held frame"}));
    check(got["result"]["structuredContent"], ROWS);
  }
  // With 20 the limit ends the answer and 220 are left; with 1000 the budget ends it at about 69,
  // leaving some 171. Both are past the bound, so both say at least 100.
  for (const std::int64_t limit : {20, 1000}) {
    const Json got = answer(tool_call(id++, "peek_messages", {{"limit", limit}}));
    check(got["result"]["structuredContent"], ROWS - static_cast<std::int64_t>(bodies(got).size()));
  }
  {
    const Json got = answer(request(id++, "resources/read", {{"uri", "qel://inbox"}}));
    const Json inbox = Json::parse(got["result"]["contents"][0]["text"].get<std::string>());
    EXPECT_GT(inbox["messages"].size(), 100u);
    check(inbox, ROWS - static_cast<std::int64_t>(inbox["messages"].size()));
  }
  std::size_t taken = 0;
  // Fetch and wait take turns. At about 69 a turn, 171, 102, 33 and 0 are left, so the run passes
  // from "at least 100" to an exact count and then to none. The bound of ten turns stops a run
  // that makes too little headway.
  for (int turn = 0; taken < ROWS; ++turn) {
    ASSERT_LT(turn, 10);
    const Json got = answer(
        tool_call(id++, turn % 2 ? "wait_for_messages" : "fetch_messages", {{"limit", 1000}}));
    const std::size_t carried = bodies(got).size();
    ASSERT_GT(carried, 0u);
    taken += carried;
    EXPECT_EQ(count_pending(perch), ROWS - static_cast<std::int64_t>(taken));
    check(got["result"]["structuredContent"], ROWS - static_cast<std::int64_t>(taken));
  }
}

}  // namespace
}  // namespace qel
