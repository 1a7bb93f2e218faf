#ifndef QEL_TESTS_SUPPORT_MCP_SERVER_H_
#define QEL_TESTS_SUPPORT_MCP_SERVER_H_

// `qel mcp` for an owl in a child process, driven over pipes to its standard
// input and output as a host drives it, initialized on creation. POSIX only.

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

#include "qel/json.h"

namespace qel::test {

class McpServer {
 public:
  // Starts `qel` (the command's path) as `qel mcp --owl OWL`, its standard
  // error on /dev/null, and initializes it as client `client`. Throws
  // std::runtime_error when it cannot be started.
  McpServer(const std::string& qel, const std::string& owl, const std::string& client);
  // Ends its input, which ends it; killed when it has not ended within 10 s.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The result of one request, or null when no answer came within 10 s.
  nlohmann::ordered_json call(const std::string& method, const nlohmann::ordered_json& params);
  // A tool's structuredContent, checked against `object`, and the text
  // beside it, which says the same (each check a test failure).
  nlohmann::ordered_json tool(const std::string& name, const nlohmann::ordered_json& args,
                              JsonObject object);

 private:
  void send(const nlohmann::ordered_json& message);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int last_id_ = 0;
  std::string buffer_;
};

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_MCP_SERVER_H_
