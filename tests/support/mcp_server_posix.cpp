/*
 * Runs the command as a child and speaks JSON-RPC with it over two pipes, one message per line and
 * one request at a time. The constructor completes the handshake, so later calls find an
 * initialized session. Each request writes its line, then reads until the answer with its id turns
 * up; bytes beyond that answer stay buffered for the next request. Destruction starts by closing
 * the child's input.
 */
#include "mcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "json_schema.h"
#include "test_support.h"

extern char** environ;

namespace qel::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

McpServer::McpServer(const std::string& qel, const std::string& owl, const std::string& client) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child. If it inherited the write end of its
  // own input, closing in_ would never give it an end of file. The dup2 copies on 0 and 1 do stay
  // open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{qel, "mcp", "--owl", owl};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start qel mcp");
  call("initialize", {{"protocolVersion", "2025-06-18"},
                      {"capabilities", Json::object()},
                      {"clientInfo", {{"name", client}, {"version", "1"}}}});
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

// The output pipe stays open until the child is reaped, so anything it writes while shutting down
// does not hit a broken pipe.
McpServer::~McpServer() {
  ::close(in_);  // the end of input ends it
  if (!ends_within(pid_, 10s)) ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(out_);
}

Json McpServer::call(const std::string& method, const Json& params) {
  const int id = ++last_id_;
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // One read may bring several lines or part of one: complete lines are consumed here and an
    // unfinished tail waits for more bytes.
    for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      Json message = Json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      // Notifications and late answers to earlier requests are dropped. An error answer has no
      // "result", so it gives null just as a timeout does.
      if (message.contains("id") && message["id"] == id) return message.value("result", Json());
    }
    // Recomputed each round, so a stream of unrelated messages cannot stretch the 10 s. A negative
    // timeout would make poll wait forever, hence the test before it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return Json();
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return Json();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Json McpServer::tool(const std::string& name, const Json& args, JsonObject object) {
  const Json result = call("tools/call", {{"name", name}, {"arguments", args}});
  EXPECT_FALSE(result.value("isError", false)) << name << ": " << result;
  const Json structured = result.value("structuredContent", Json());
  EXPECT_TRUE(matches(structured, object)) << name;
  EXPECT_EQ(Json::parse(result["content"][0].value("text", "null")), structured) << name;
  return structured;
}

// dump() without indentation escapes newlines inside strings, so the one appended ends the
// message. A failed assertion returns from this function only; the caller carries on.
void McpServer::send(const Json& message) {
  const std::string line = message.dump() + "\n";
  ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

}  // namespace qel::test
