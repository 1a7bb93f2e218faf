/*
 * Builds a private throwaway qel home for a scenario, and reads back which sync offers reached an
 * owl's spool there. ScenarioFrame ties the pieces together: it holds ENV_LOCK, points QEL_HOME at
 * its sandbox, then writes a live perch and a sync record. Setup that fails throws through stop,
 * while the spool readers answer with zero or nullopt. Teardown puts QEL_HOME back and deletes the
 * directory tree.
 */
#include "fixtures.h"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/files.h"
#include "qel/error.h"

namespace qel {
namespace fs = std::filesystem;

// The environment belongs to the whole process, so two scenarios setting QEL_HOME at once would
// land in each other's homes.
std::mutex ENV_LOCK;

namespace {

[[noreturn]] void stop(const std::string& message) { throw std::runtime_error(message); }

fs::path perch_path(const fs::path& home, std::string_view owl_id) {
  return home / "owlery" / path_from_utf8(owl_id);
}

// sqlite3_close refuses to close a connection that still has unfinalized statements, so a
// statement's owner has to be destroyed before its connection's.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Runs `sql` on the perch's spool and hands the first row to `read`. Does
// nothing when the spool does not exist or any step fails.
template <typename Read>
void read_first_row(const fs::path& home, std::string_view owl_id, const char* sql, Read read) {
  fs::path spool = perch_path(home, owl_id) / "spool.db";
  // The open below carries SQLITE_OPEN_CREATE, so without this check a mere look would leave an
  // empty spool.db behind.
  if (!path_exists(spool)) return;
  auto utf8 = path_to_utf8(spool);
  if (!utf8) return;
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(utf8->c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked.
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) return;
  sqlite3_stmt* stmt_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_raw, nullptr) != SQLITE_OK) return;
  std::unique_ptr<sqlite3_stmt, SqliteFinalizer> stmt(stmt_raw);
  // Column pointers die with the statement at the end of this function, so `read` must copy what
  // it wants to keep.
  if (sqlite3_step(stmt.get()) == SQLITE_ROW) read(stmt.get());
}

}  // namespace

Sandbox::Sandbox()
    : Sandbox([] {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) stop("sandbox: no temporary directory: " + describe_error(ec));
        return base;
      }()) {}

Sandbox::Sandbox(const fs::path& base) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // With pid 4711, the first sandbox is named qel-sandbox-4711-0- plus a random number. The
    // counter separates sandboxes within one process. create_directory returns false for a
    // directory that already exists, so a name clash moves on to the next attempt instead of
    // sharing it.
    fs::path candidate = base / ("qel-sandbox-" + std::to_string(current_pid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(random()));
    if (fs::create_directory(candidate, ec)) {
      // The sandbox is the home, which qel refuses when others may change
      // it: closed whatever the umask made of the new directory.
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(candidate, ignored);
        stop("sandbox: cannot make " + candidate.string() + " private: " + describe_error(ec));
      }
      path_ = candidate;
      return;
    }
  }
  stop("sandbox: cannot create a directory under " + base.string() + ": " + describe_error(ec));
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // A read-only entry would stop the removal; make them removable first
  // (directories on POSIX, files on Windows).
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Setting permissions follows a symlink and would change its target, which may lie outside the
    // sandbox.
    if (it->is_symlink(ignored)) continue;
    auto perms = it->is_directory(ignored) ? fs::perms::owner_all : fs::perms::owner_write;
    // Done before the iterator advances, since only then does it enter the directory, which must
    // be readable by that time.
    fs::permissions(it->path(), perms, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
  release_held_dirs(path_);
}

HomeEnvGuard::HomeEnvGuard(const fs::path& path) {
  EnvValue previous = read_env("QEL_HOME");
  // Unless a value was present, previous_ stays empty, and the destructor then removes the
  // variable instead of setting it.
  if (previous.kind == EnvValue::Kind::Present) previous_ = previous.raw;
  auto value = path_to_utf8(path);
  if (!value || !set_env("QEL_HOME", *value)) stop("HomeEnvGuard: cannot set QEL_HOME");
}

void restore_qel_home(const std::optional<std::string>& previous) {
  // A destructor calls this, so a refusal cannot stop the scenario; it fails
  // it instead, and the scenario ends with the rest of its teardown.
  if (previous) {
    if (!set_env("QEL_HOME", *previous)) ADD_FAILURE() << "HomeEnvGuard: cannot restore QEL_HOME";
  } else if (!unset_env("QEL_HOME")) {
    ADD_FAILURE() << "HomeEnvGuard: cannot remove QEL_HOME";
  }
}

HomeEnvGuard::~HomeEnvGuard() { restore_qel_home(previous_); }

// The settings are saved without naming a home, so QEL_HOME must already point at the sandbox. If
// either write throws, the members already built are destroyed, which restores QEL_HOME and frees
// the lock.
ScenarioFrame::ScenarioFrame(std::string_view owl_id, SyncState state)
    : lock(ENV_LOCK), guard(sandbox.path()) {
  write_live_perch(sandbox.path(), owl_id);
  write_sync_settings(state);
}

std::string perch_descriptor(std::string_view owl_id, std::uint32_t pid) {
  nlohmann::ordered_json info = {
      {"owl_id", std::string(owl_id)},
      {"started", "2026-05-27 00:00:00 PDT"},
      {"pid", pid},
      {"parent_pid", pid},
      {"mode", "live"},
      {"session_id", "test-session-live"},
      {"state", "live"},
      {"project_history", nlohmann::ordered_json::array()},
  };
  return info.dump();
}

void write_live_perch(const fs::path& home, std::string_view owl_id) {
  fs::path perch = perch_path(home, owl_id);
  if (auto made = create_dir_all(perch); !made)
    stop("write_live_perch: " + perch.string() + ": " + describe_error(made.error()));
  if (auto written = write_file(perch / "ready", ""); !written)
    stop("write_live_perch: ready: " + describe_error(written.error()));
  std::string descriptor;
  try {
    // The test's own pid stands in for the owl's, so the descriptor names a process that is
    // running. Serializing throws when owl_id is not valid UTF-8.
    descriptor = perch_descriptor(owl_id, current_pid());
  } catch (const nlohmann::json::exception& e) {
    stop(std::string("write_live_perch: info.json: ") + e.what());
  }
  if (auto written = write_file(perch / "info.json", descriptor); !written)
    stop("write_live_perch: info.json: " + describe_error(written.error()));
}

void write_sync_settings(SyncState state) {
  SyncSettings settings;
  settings.state = state;
  if (auto saved = save_sync_settings(settings); !saved)
    stop("write_sync_settings: " + to_string(saved.error()));
}

// Zero also comes back when the spool is missing or the query fails, so it does not prove that a
// readable spool held no offer.
std::int64_t count_sync_prompt_rows(const fs::path& home, std::string_view owl_id) {
  std::int64_t count = 0;
  read_first_row(home, owl_id, "SELECT COUNT(*) FROM messages WHERE from_id = 'ostrel-sync-prompt'",
                 [&](sqlite3_stmt* stmt) {
                   if (sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
                     count = sqlite3_column_int64(stmt, 0);
                 });
  return count;
}

std::optional<std::string> latest_sync_prompt_body(const fs::path& home, std::string_view owl_id) {
  std::optional<std::string> body;
  read_first_row(home, owl_id,
                 "SELECT body FROM messages WHERE from_id = 'ostrel-sync-prompt' "
                 "ORDER BY id DESC LIMIT 1",
                 [&](sqlite3_stmt* stmt) {
                   if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return;
                   auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                   // The byte count is asked for after the text, so it measures the UTF-8 form,
                   // and using it keeps any embedded NUL in the body.
                   body.emplace(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
                 });
  return body;
}

}  // namespace qel
