#ifndef QEL_SCENARIOS_FIXTURES_H_
#define QEL_SCENARIOS_FIXTURES_H_

// The frame every scenario runs in: a process-wide lock, a throw-away qel
// home, QEL_HOME pointed at it, a live perch and stored sync settings, and
// readers of the perch's spool. A failed fixture step throws
// std::runtime_error; the harness reports the scenario as failed and the
// frame's destructors tear down in reverse order.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/settings.h"

namespace qel {

// Held around every change of QEL_HOME and all work done while it is
// changed. A std::mutex is released by unwinding, so a failed scenario
// leaves it free for the next one.
extern std::mutex ENV_LOCK;

// A fresh directory under the system's temporary directory, or under
// `base`, removed with everything in it when the object goes away (failures
// ignored). Throws std::runtime_error when no directory can be made.
class Sandbox {
 public:
  Sandbox();
  explicit Sandbox(const std::filesystem::path& base);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points QEL_HOME at `path` for its lifetime, then restores the previous
// value, or removes the variable when it was unset or not valid Unicode.
// Throws std::runtime_error when the platform refuses to set it; a refusal
// to restore or remove it fails the running scenario (see below).
class HomeEnvGuard {
 public:
  explicit HomeEnvGuard(const std::filesystem::path& path);
  ~HomeEnvGuard();
  HomeEnvGuard(const HomeEnvGuard&) = delete;
  HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;

 private:
  std::optional<std::string> previous_;
};

// What ~HomeEnvGuard does: sets QEL_HOME to `previous`, or removes it when
// nullopt. When the platform refuses, adds a non-fatal GoogleTest failure
// naming QEL_HOME to the running scenario.
void restore_qel_home(const std::optional<std::string>& previous);

// Writes home/owlery/<owl_id>/ with an empty "ready" and a compact
// "info.json" perch descriptor. Throws std::runtime_error on failure.
void write_live_perch(const std::filesystem::path& home, std::string_view owl_id);

// Saves the default record with `state` through save_sync_settings.
// Throws std::runtime_error("write_sync_settings: ...") on failure.
void write_sync_settings(SyncState state);

// Rows from "ostrel-sync-prompt" in home/owlery/<owl_id>/spool.db; 0 on
// every failure. Never creates a missing spool.
std::int64_t count_sync_prompt_rows(const std::filesystem::path& home, std::string_view owl_id);

// The body of the newest such row, or nullopt on every failure.
std::optional<std::string> latest_sync_prompt_body(const std::filesystem::path& home,
                                                   std::string_view owl_id);

// The frame of one scenario: takes ENV_LOCK, creates the sandbox, points
// QEL_HOME at it, writes the live perch of `owl_id` and a sync record with
// `state`. Torn down in reverse order of declaration, also while a failure
// unwinds: QEL_HOME restored, then the sandbox removed, then the lock
// released.
struct ScenarioFrame {
  ScenarioFrame(std::string_view owl_id, SyncState state);
  const std::filesystem::path& home() const { return sandbox.path(); }

  std::lock_guard<std::mutex> lock;
  Sandbox sandbox;
  HomeEnvGuard guard;
};

// The compact descriptor text for `owl_id` and `pid`.
std::string perch_descriptor(std::string_view owl_id, std::uint32_t pid);

}  // namespace qel

#endif  // QEL_SCENARIOS_FIXTURES_H_
