// JSON-RPC 2.0 over lines: what a line holds, the answer to each request,
// and the notifications the server sends of its own.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mcp/internal.h"
#include "mcp/mcp.h"
#include "qel/utf8.h"

namespace qel {

// Bodies come from peers and need not be UTF-8; JSON text must be.
std::string mcp_dump(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string mcp_response(const Json& id, Json result) {
  return mcp_dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string mcp_error_response(const Json& id, int code, std::string_view message) {
  return mcp_dump(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string mcp_notification(std::string_view method, Json params) {
  return mcp_dump(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

McpRefusal mcp_invalid_params(std::string message) { return {INVALID_PARAMS, std::move(message)}; }

std::string mcp_reply(const Json& id, McpResult result) {
  if (McpLine* line = std::get_if<McpLine>(&result)) return std::move(line->text);
  return mcp_response(id, std::get<Json>(std::move(result)));
}

namespace {

// The levels of logging/setLevel, least first.
constexpr std::string_view LOG_LEVELS[] = {"debug", "info",     "notice", "warning",
                                           "error", "critical", "alert",  "emergency"};

constexpr std::string_view SUPPORTED_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                   "2024-11-05"};

Json initialize(McpSession& session, const Json& params) {
  const auto asked = params.find("protocolVersion");
  std::string version(MCP_LATEST_VERSION);
  if (asked != params.end() && asked->is_string()) {
    const std::string text = asked->get<std::string>();
    if (std::ranges::find(SUPPORTED_VERSIONS, text) != std::end(SUPPORTED_VERSIONS)) version = text;
  }
  session.initialized = true;
  session.protocol_version = version;
  std::string instructions =
      "You are the owl \"" + session.owl +
      "\" of qel, which carries messages between coding agents. send_message sends to another "
      "owl by its id. wait_for_messages blocks until a message for you arrives and returns it "
      "(use it instead of polling); fetch_messages returns what is waiting now. A message "
      "returned by either is taken: it will not be returned again. peek_messages only looks at "
      "what is waiting. list_owls shows which owls exist and which are running.";
  return {{"protocolVersion", version},
          {"capabilities",
           {{"tools", Json::object()},
            {"resources", {{"subscribe", true}}},
            {"logging", Json::object()}}},
          {"serverInfo", {{"name", "qel"}, {"version", session.server_version}}},
          {"instructions", instructions}};
}

// A request's answer, or nothing for a wait that goes on.
std::expected<std::optional<McpResult>, McpRefusal> answer(McpSession& session,
                                                           const std::string& method,
                                                           const Json& id, const Json& params,
                                                           McpClock::time_point now) {
  if (method == "initialize") {
    if (session.initialized)
      return std::unexpected(McpRefusal{INVALID_REQUEST, "already initialized"});
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
      return std::unexpected(mcp_invalid_params("initialize needs a protocolVersion"));
    return initialize(session, params);
  }
  if (method == "ping") return Json::object();
  if (!session.initialized)
    return std::unexpected(McpRefusal{INVALID_REQUEST, "not initialized: send initialize first"});
  if (method == "tools/list") return mcp_tool_list();
  if (method == "tools/call") return mcp_call_tool(session, id, params, now);
  if (method == "resources/list") return Json{{"resources", Json::array({mcp_inbox_resource()})}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "resources/read") return mcp_read_inbox(session, id, params);
  if (method == "logging/setLevel") {
    const auto level = params.find("level");
    if (level == params.end() || !level->is_string() ||
        std::ranges::find(LOG_LEVELS, level->get<std::string>()) == std::end(LOG_LEVELS))
      return std::unexpected(
          mcp_invalid_params("level must be one of debug, info, notice, warning, "
                             "error, critical, alert, emergency"));
    session.log_level = level->get<std::string>();
    return Json::object();
  }
  if (method == "resources/subscribe" || method == "resources/unsubscribe") {
    if (auto uri = mcp_inbox_uri(params); !uri) return std::unexpected(uri.error());
    session.subscribed = method == "resources/subscribe";
    return Json::object();
  }
  return std::unexpected(McpRefusal{METHOD_NOT_FOUND, "method not found: " + method});
}

// A cancellation names a request still waiting, which then ends with no
// answer; or, failing that, one answered already whose answer the client
// will drop unread, the last one answered with that id: what it took goes
// back to pending.
void cancelled(McpSession& session, const Json& params, McpClock::time_point now) {
  const auto request = params.find("requestId");
  if (request == params.end()) return;
  const std::string id = request->dump();
  if (std::erase_if(session.waits, [&](const McpWait& w) { return w.request_id == id; }) > 0)
    return;
  mcp_cancel_answered(session, id, now);
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// What the client is to hear of watching, once it is ready for it.
McpOutput watching_told(const McpSession& session) {
  if (!session.client_ready || session.watching.empty()) return {};
  const auto rank = [](std::string_view level) {
    return std::ranges::find(LOG_LEVELS, level) - std::begin(LOG_LEVELS);
  };
  if (rank("warning") < rank(session.log_level)) return {};
  return {mcp_notification("notifications/message",
                           {{"level", "warning"},
                            {"logger", "qel"},
                            {"data", "not receiving as " + session.owl + ": " + session.watching +
                                         "; messages sent to it are looked for in its spool"}})};
}

// `line` with each escape of a lone surrogate ("\ud800" without its pair),
// which JSON's grammar allows and the parser refuses, made U+FFFD, as a
// decoder takes what it cannot decode; nullopt when it holds none.
std::optional<std::string> lone_surrogates_replaced(std::string_view line) {
  auto unit_at = [&](std::size_t at) -> std::optional<unsigned> {
    unsigned unit = 0;
    if (at + 4 > line.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + at + 4, unit, 16);
    if (ec != std::errc() || end != line.data() + at + 4) return std::nullopt;
    return unit;
  };
  auto escape_at = [&](std::size_t at) {
    return at + 1 < line.size() && line[at] == '\\' && line[at + 1] == 'u' ? unit_at(at + 2)
                                                                           : std::nullopt;
  };
  std::string out;
  bool replaced = false, in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 == line.size()) {
      out += c;
      continue;
    }
    std::size_t length = 2;  // an escape other than \u, or one the parser refuses anyway
    if (const auto unit = escape_at(i)) {
      length = 6;
      bool lone = *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = escape_at(i + 6);
        lone = !low || *low < 0xDC00 || *low > 0xDFFF;
        if (!lone) length = 12;
      }
      if (lone) {
        out += "\\ufffd";
        replaced = true;
        i += length - 1;
        continue;
      }
    }
    out.append(line.substr(i, length));
    i += length - 1;
  }
  if (!replaced) return std::nullopt;
  return out;
}

// A line as parsed: its arrays and objects nested deeper than
// MCP_MAX_DEPTH are left out, so that nothing recursive (a copy, a dump, a
// comparison) ever meets them.
struct Parsed {
  Json message;           // discarded when the line is not JSON
  bool too_deep = false;  // something was left out
  bool names_id = false;  // the top object has a member "id", whatever its value
};

Parsed parse_bounded(std::string_view line) {
  Parsed parsed;
  // The parser itself keeps its levels on the heap; only the tree it
  // builds would be walked recursively.
  const Json::parser_callback_t bound = [&](int depth, Json::parse_event_t event, Json& value) {
    using Event = Json::parse_event_t;
    if (depth == 1 && event == Event::key && value == "id") parsed.names_id = true;
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= MCP_MAX_DEPTH) {
      parsed.too_deep = true;
      return false;
    }
    return true;
  };
  parsed.message = Json::parse(line, bound, false);
  return parsed;
}

// Parses a line as JSON, lone surrogates taken as U+FFFD.
Parsed parse_line(std::string_view line) {
  Parsed parsed = parse_bounded(line);
  if (!parsed.message.is_discarded()) return parsed;
  if (auto repaired = lone_surrogates_replaced(line)) return parse_bounded(*repaired);
  return parsed;
}

// The id of a request that is JSON but for text that is not UTF-8, so that
// its client hears of the failure instead of waiting; null when it has
// none. Every byte of a multi-byte sequence lies within a string, so with
// each made ASCII the rest reads as it was.
Json id_beside_bad_text(std::string_view line) {
  if (is_valid_utf8(line)) return nullptr;
  std::string ascii(line);
  for (char& c : ascii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  const Json message = parse_line(ascii).message;
  if (!message.is_object()) return nullptr;
  const auto id = message.find("id");
  return id != message.end() && valid_id(*id) && message.contains("method") ? *id : Json(nullptr);
}

// Reads, as far as the text goes, the id of the top object: the value of
// its member "id" when that is an integer or a string.
class IdReader : public nlohmann::json_sax<Json> {
 public:
  Json id = nullptr;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override { return scalar(value); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    at_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(Json value = nullptr) {
    if (at_id_ && valid_id(value)) id = std::move(value);
    at_id_ = false;
    return true;
  }
  bool open() {
    at_id_ = false;
    // Only the top object's members matter, and nothing is kept of the
    // levels below it.
    return ++depth_ <= MCP_MAX_DEPTH;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

}  // namespace
McpOutput mcp_line_too_long(std::string_view head) {
  IdReader reader;
  (void)Json::sax_parse(head, &reader, nlohmann::detail::input_format_t::json, false);
  return {mcp_error_response(reader.id, INVALID_REQUEST,
                             "not a JSON-RPC 2.0 request: the line is longer than " +
                                 std::to_string(MCP_MAX_LINE) + " bytes, and was not read")};
}

McpOutput mcp_handle_line(McpSession& session, std::string_view line, McpClock::time_point now) {
  Parsed parsed = parse_line(line);
  Json& message = parsed.message;
  if (message.is_discarded()) {
    const Json id = id_beside_bad_text(line);
    if (!id.is_null())
      return {mcp_error_response(id, PARSE_ERROR, "parse error: the text is not UTF-8")};
    return {mcp_error_response(nullptr, PARSE_ERROR, "parse error: not JSON")};
  }
  if (parsed.too_deep) {
    const std::string refused = "not a JSON-RPC 2.0 request: arrays and objects nested more than " +
                                std::to_string(MCP_MAX_DEPTH) + " levels deep";
    const auto id = message.find("id");
    if (id != message.end() && valid_id(*id))
      return {mcp_error_response(*id, INVALID_REQUEST, refused)};
    // A notification is answered by nothing, not even an error.
    const auto method = message.find("method");
    if (!parsed.names_id && method != message.end() && method->is_string()) return {};
    return {mcp_error_response(nullptr, INVALID_REQUEST, refused)};
  }
  if (!message.is_object())
    return {mcp_error_response(nullptr, INVALID_REQUEST, "not a JSON-RPC message")};
  const auto id = message.find("id");
  const auto method = message.find("method");
  const bool has_id = id != message.end();
  if (method == message.end() && has_id &&
      (message.contains("result") || message.contains("error")))
    return {};  // a client's answer: this server asks nothing
  const Json reply_id = has_id && valid_id(*id) ? *id : Json(nullptr);
  if (message.value("jsonrpc", Json()) != "2.0" || method == message.end() ||
      !method->is_string() || (has_id && !valid_id(*id)))
    return {mcp_error_response(reply_id, INVALID_REQUEST, "not a JSON-RPC 2.0 request")};
  Json params = Json::object();
  if (const auto it = message.find("params"); it != message.end()) {
    if (!it->is_object()) {
      if (!has_id) return {};
      return {mcp_error_response(reply_id, INVALID_PARAMS, "params must be an object")};
    }
    params = std::move(*it);
  }
  const std::string name = method->get<std::string>();
  if (!has_id) {
    if (name == "notifications/cancelled") cancelled(session, params, now);
    if (name != "notifications/initialized" || session.client_ready) return {};
    session.client_ready = true;
    return watching_told(session);
  }
  try {
    auto answered = answer(session, name, *id, params, now);
    if (!answered)
      return {mcp_error_response(*id, answered.error().code, answered.error().message)};
    if (!*answered) return {};
    return {mcp_reply(*id, std::move(**answered))};
  } catch (const std::exception& e) {  // the fatal errors of the home and the clock
    return {mcp_error_response(*id, INTERNAL_ERROR, e.what())};
  }
}

McpOutput mcp_set_watching(McpSession& session, std::string reason) {
  if (reason == session.watching) return {};
  session.watching = std::move(reason);
  return watching_told(session);
}

McpOutput mcp_inbox_updated(const McpSession& session) {
  if (!session.subscribed) return {};
  return {mcp_notification("notifications/resources/updated", {{"uri", MCP_INBOX_URI}})};
}

}  // namespace qel
