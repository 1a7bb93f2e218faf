#include "qel/registry.h"

#include <sqlite3.h>

#include "common/db.h"
#include "platform/files.h"
#include "util/utf8.h"

namespace qel {
namespace fs = std::filesystem;

const char* const REGISTRY_CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

// Runs `sql` with ?1 = agent_id and hands the first row to `read`. A missing
// row and every failure give nullopt.
template <typename T>
std::optional<T> read_first_row(std::string_view agent_id, const fs::path& owlery, const char* sql,
                                std::optional<T> (*read)(sqlite3_stmt*)) {
  std::expected<Db, DbError> db = open_registry(owlery);
  if (!db) return std::nullopt;
  std::expected<Stmt, DbError> stmt = prepare(db->get(), sql);
  if (!stmt || bind_text(stmt->get(), 1, agent_id) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::nullopt;
  return read(stmt->get());
}

std::optional<std::string> read_address(sqlite3_stmt* stmt) {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  if (!text) return std::nullopt;  // out of memory
  std::string address(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  if (!is_valid_utf8(address)) return std::nullopt;
  return address;
}

std::optional<std::uint32_t> read_pid_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  sqlite3_int64 pid = sqlite3_column_int64(stmt, column);
  if (pid < 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> read_pid(sqlite3_stmt* stmt) { return read_pid_column(stmt, 0); }

// Runs `sql` once with the parameters `bind` sets; it must finish without
// yielding a row.
template <typename Bind>
std::expected<void, DbError> write_rows(const fs::path& owlery, const char* sql, Bind bind) {
  std::expected<Db, DbError> db = open_registry(owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  std::expected<Stmt, DbError> stmt = prepare(db->get(), sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = bind(stmt->get());
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db->get(), rc));
  return {};
}

}  // namespace

std::expected<Db, DbError> open_registry(const fs::path& owlery) {
  std::expected<Db, DbError> db = open_database(owlery / ".registry");
  if (!db) return db;
  if (auto made = exec_once(db->get(), REGISTRY_CREATE_TABLE_SQL); !made)
    return std::unexpected(std::move(made.error()));
  return db;
}

std::optional<std::string> lookup_agent_address(std::string_view agent_id, const fs::path& owlery) {
  return read_first_row(agent_id, owlery, "SELECT address FROM agents WHERE id = ?1", read_address);
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id, const fs::path& owlery) {
  return read_first_row(agent_id, owlery, "SELECT pid FROM agents WHERE id = ?1", read_pid);
}

std::expected<void, DbError> delete_agent(std::string_view agent_id, const fs::path& owlery) {
  return write_rows(owlery, "DELETE FROM agents WHERE id = ?1",
                    [&](sqlite3_stmt* stmt) { return bind_text(stmt, 1, agent_id); });
}

std::expected<void, DbError> register_agent(std::string_view agent_id, std::string_view address,
                                            std::uint32_t pid, std::string_view started,
                                            const fs::path& owlery) {
  return write_rows(
      owlery, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
      [&](sqlite3_stmt* stmt) {
        int rc = bind_text(stmt, 1, agent_id);
        if (rc == SQLITE_OK) rc = bind_text(stmt, 2, address);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, pid);
        if (rc == SQLITE_OK) rc = bind_text(stmt, 4, started);
        return rc;
      });
}

std::expected<std::vector<AgentRow>, DbError> list_agents(const fs::path& owlery) {
  const fs::path file = owlery / ".registry";
  std::vector<AgentRow> rows;
  if (!path_exists(file)) return rows;
  std::expected<Db, DbError> db = open_database_read_only(file);
  if (!db) return std::unexpected(std::move(db.error()));
  std::expected<Stmt, DbError> stmt = prepare(
      db->get(), "SELECT id, address, pid, started FROM agents ORDER BY id");
  if (!stmt) {
    // A registry file that never got its table holds no agent.
    if (stmt.error().message.starts_with("no such table")) return rows;
    return std::unexpected(std::move(stmt.error()));
  }
  auto text = [&](int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), column));
    std::string value(bytes ? bytes : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), column)));
    return value;
  };
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    AgentRow row;
    row.id = text(0);
    if (sqlite3_column_type(stmt->get(), 1) == SQLITE_TEXT) row.address = text(1);
    if (!is_valid_utf8(row.address)) row.address.clear();
    row.pid = read_pid_column(stmt->get(), 2);
    row.started = text(3);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db->get(), rc));
  return rows;
}

}  // namespace qel
