#include "child.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/env.h"
#include "qel/error.h"
#include "test_support.h"

namespace qel::test {

namespace {

constexpr const char* ROLE_VAR = "QEL_TEST_ROLE";

}  // namespace

Child start_role(const std::string& test, const std::string& role) {
  // The child takes the variable from this process's environment as it is
  // at the start; each test case runs in a process of its own, so nothing
  // else sees it.
  if (!set_env(ROLE_VAR, role)) throw std::runtime_error("cannot set " + std::string(ROLE_VAR));
  std::expected<Child, std::error_code> child =
      spawn_program(self_exe().string(), {"--gtest_filter=" + test}, StdinMode::NullDevice);
  (void)unset_env(ROLE_VAR);
  if (!child) throw std::runtime_error("cannot start a child: " + describe_error(child.error()));
  return std::move(*child);
}

std::optional<std::string> current_role() {
  EnvValue role = read_env(ROLE_VAR);
  if (role.kind != EnvValue::Kind::Present) return std::nullopt;
  return role.raw;
}

void finish_role(int code) { std::_Exit(code); }

std::vector<int> wait_all(std::vector<Child>& children, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<int> codes;
  for (Child& child : children) {
    WaitResult ended = try_wait(*child);
    while (ended.state == WaitResult::State::Running &&
           std::chrono::steady_clock::now() < deadline) {
      sleep_for(std::chrono::milliseconds(2));
      ended = try_wait(*child);
    }
    if (ended.state == WaitResult::State::Running) {
      terminate(*child);
      ended = wait_for_exit(*child);
      ended.exit_code = -1;
    }
    codes.push_back(ended.state == WaitResult::State::Exited ? ended.exit_code : -1);
  }
  return codes;
}

}  // namespace qel::test
