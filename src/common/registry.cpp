#include "qel/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/db.h"
#include "common/registry.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/socket_address.h"
#include "qel/utf8.h"

namespace qel {
namespace fs = std::filesystem;

// IF NOT EXISTS lets open_registry run this on every open. SQLite's column types are affinities,
// not checks, so a row may still hold a value of another type; the readers below test the type for
// that reason.
const char* const REGISTRY_CREATE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

// The address lookups read column 0 of the whole row's statement, so that a
// held registry prepares one statement for both.
constexpr const char* ROW_SQL = "SELECT address, pid, started FROM agents WHERE id = ?1";
constexpr const char* PID_SQL = "SELECT pid FROM agents WHERE id = ?1";

// Steps `stmt` with ?1 = agent_id and hands the first row to `read`. A
// missing row and every failure give nullopt.
template <typename T>
std::optional<T> first_row(sqlite3_stmt* stmt, std::string_view agent_id,
                           std::optional<T> (*read)(sqlite3_stmt*)) {
  // Binding works only on a statement that is new or has been reset; SQLite refuses it on one that
  // is still on a row.
  if (bind_text(stmt, 1, agent_id) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
  return read(stmt);
}

// Runs `sql` with ?1 = agent_id on a connection of its own and hands the
// first row to `read`. A missing row and every failure give nullopt.
template <typename T>
std::optional<T> read_first_row(std::string_view agent_id, const fs::path& owlery, const char* sql,
                                std::optional<T> (*read)(sqlite3_stmt*)) {
  // A lookup in a registry that has its table reads the same row without
  // the setup a writer needs (the journal mode, the CREATE TABLE), which
  // costs every send; only a missing file or table takes open_registry,
  // which makes them as a lookup always has.
  std::expected<Db, DbError> db = open_database_read_only(owlery / ".registry");
  // Starts out as an error, so a failed open and a failed prepare both lead to the fallback below.
  std::expected<Stmt, DbError> stmt = std::unexpected(DbError{});
  if (db) stmt = prepare(db->get(), sql);
  if (!stmt) {
    // No statement exists on the old connection at this point, so it can be replaced. The
    // statement has to be prepared again, since it belongs to one connection.
    db = open_registry(owlery);
    if (!db) return std::nullopt;
    stmt = prepare(db->get(), sql);
  }
  if (!stmt) return std::nullopt;
  return first_row(stmt->get(), agent_id, read);
}

// first_row on a statement that stays prepared. It is reset on the way out:
// a statement left on its row would keep its read transaction, and with it
// an old view of the registry and a WAL that cannot be folded back. Its
// binding goes too, since the text it points to is the caller's.
template <typename T>
std::optional<T> read_held_row(sqlite3_stmt* stmt, std::string_view agent_id,
                               std::optional<T> (*read)(sqlite3_stmt*)) {
  // The value must be copied out before the reset, which invalidates the text pointer SQLite
  // handed out.
  std::optional<T> row = first_row(stmt, agent_id, read);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return row;
}

// Copies column 0 as an address, or gives nullopt when it is not text or not valid UTF-8. The type
// is tested first because sqlite3_column_text would convert a number to text and hide the
// mismatch.
std::optional<std::string> read_address(sqlite3_stmt* stmt) {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  if (!text) return std::nullopt;  // out of memory
  // The byte count is asked for after the text, as SQLite advises, since fetching the text may
  // convert the value and change its size. Using the count also keeps any NUL inside the value.
  std::string address(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  if (!is_valid_utf8(address)) return std::nullopt;
  return address;
}

std::optional<std::uint32_t> read_pid_column(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  sqlite3_int64 pid = sqlite3_column_int64(stmt, column);
  // The column holds 64 bits, so the range is tested before narrowing: 4294967296 would otherwise
  // turn into pid 0, and -1 into 4294967295.
  if (pid < 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> read_pid(sqlite3_stmt* stmt) { return read_pid_column(stmt, 0); }

std::string read_text_column(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(bytes ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// A row of ROW_SQL, its values as list_agents reads them.
std::optional<AgentRow> read_row(sqlite3_stmt* stmt) {
  AgentRow row;
  row.address = read_address(stmt).value_or("");
  row.pid = read_pid_column(stmt, 1);
  row.started = read_text_column(stmt, 2);
  return row;
}

// Runs `sql` once on `db` with the parameters `bind` sets; it must finish
// without yielding a row.
template <typename Bind>
std::expected<void, DbError> write_rows(sqlite3* db, const char* sql, Bind bind) {
  std::expected<Stmt, DbError> stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // A failed bind skips the step, and its code reaches the check below, where anything but
  // SQLITE_DONE is an error. A statement that yields a row fails there too.
  int rc = bind(stmt->get());
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// Writes the agent's row on `db`, replacing any row with its id.
std::expected<void, DbError> insert_agent(sqlite3* db, std::string_view agent_id,
                                          std::string_view address, std::uint32_t pid,
                                          std::string_view started) {
  return write_rows(
      db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
      [&](sqlite3_stmt* stmt) {
        int rc = bind_text(stmt, 1, agent_id);
        if (rc == SQLITE_OK) rc = bind_text(stmt, 2, address);
        // Bound as 64 bits because a pid above 2147483647 would turn negative as a 32-bit integer,
        // and read_pid_column would then reject it.
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, pid);
        if (rc == SQLITE_OK) rc = bind_text(stmt, 4, started);
        return rc;
      });
}

// Short: the check runs inside the registry's write transaction, and every
// other writer waits for it.
constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};

struct Holder {
  std::string address;
  std::optional<std::uint32_t> pid;  // absent when the stored value is no pid
};

// Three outcomes: an error when the query fails, an empty optional when nobody has the id, and
// otherwise the holder. The two must stay apart, since register_owl may take the id only in the
// second case.
std::expected<std::optional<Holder>, DbError> read_holder(sqlite3* db, std::string_view owl_id) {
  auto stmt = prepare(db, "SELECT address, pid FROM agents WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = bind_text(stmt->get(), 1, owl_id);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  Holder holder;
  // A null pointer leaves the address empty rather than failing the read.
  if (const auto* text = sqlite3_column_text(stmt->get(), 0))
    holder.address.assign(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  holder.pid = read_pid_column(stmt->get(), 1);
  return holder;
}

// A row without a usable pid, or with our own, does not block, so a process can register again
// over its own row. The liveness check comes last because it may wait for a connection.
bool holds(const Holder& holder, std::uint32_t our_pid) {
  return holder.pid && *holder.pid != our_pid &&
         agent_is_live(*holder.pid, holder.address, PROBE_TIMEOUT);
}

}  // namespace

bool agent_is_live(std::uint32_t pid, std::string_view address_text,
                   std::chrono::milliseconds timeout) {
  // The cheap test goes first, so a dead process costs no connection attempt. A live pid alone
  // proves little, as systems reuse pids; the stored address must also accept a connection whose
  // peer passes peer_is_ours.
  if (!process_alive(pid)) return false;
  std::optional<SocketAddress> address = parse_socket_address(address_text);
  if (!address) return false;
  std::expected<TcpStream, std::error_code> stream = tcp_connect(*address, timeout);
  return stream && peer_is_ours(**stream);
}

std::expected<Db, DbError> open_registry(const fs::path& owlery) {
  std::expected<Db, DbError> db = open_database(owlery / ".registry");
  if (!db) return db;
  if (auto made = exec_once(db->get(), REGISTRY_CREATE_TABLE_SQL); !made)
    return std::unexpected(std::move(made.error()));
  return db;
}

std::optional<std::string> lookup_agent_address(std::string_view agent_id, const fs::path& owlery) {
  return read_first_row(agent_id, owlery, ROW_SQL, read_address);
}

std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id, const fs::path& owlery) {
  return read_first_row(agent_id, owlery, PID_SQL, read_pid);
}

std::optional<AgentRow> lookup_agent(std::string_view agent_id, const fs::path& owlery) {
  std::optional<AgentRow> row = read_first_row(agent_id, owlery, ROW_SQL, read_row);
  if (row) row->id = agent_id;
  return row;
}

struct Registry::Impl {
  fs::path owlery;  // whose .registry `db` has open
  Db db;
  Stmt address;  // declared after db, so finalized before it closes; made by the first lookup
  Stmt pid;
};

Registry::Registry() noexcept = default;
Registry::Registry(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;
Registry::~Registry() = default;

namespace {

// Closes the connection of `held`, with its statements first, its WAL
// folded into the file it has open.
void close_held(Registry::Impl& held) {
  held.address.reset();
  held.pid.reset();
  close_database(held.db);
}

// The connection of a handle made by hold_registry, opened again at its
// owlery when its file has moved or it holds none.
std::expected<sqlite3*, DbError> connection(Registry& registry) {
  Registry::Impl& held = registry.impl();
  if (held.db && !database_file_moved(held.db.get())) return held.db.get();
  close_held(held);
  std::expected<Db, DbError> db = open_registry(held.owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  held.db = std::move(*db);
  return held.db.get();
}

// The statement of `registry` that `which` names, made to hold
// <owlery>/.registry first and prepared once; nullptr when either fails.
sqlite3_stmt* held_statement(Registry& registry, const fs::path& owlery,
                             Stmt Registry::Impl::*which, const char* sql) {
  if (!hold_registry(registry, owlery)) return nullptr;
  Registry::Impl& held = registry.impl();
  if (!(held.*which)) {
    std::expected<Stmt, DbError> stmt = prepare(held.db.get(), sql);
    if (!stmt) return nullptr;
    held.*which = std::move(*stmt);
  }
  return (held.*which).get();
}

}  // namespace

std::expected<Registry, DbError> hold_registry(const fs::path& owlery) {
  std::expected<Db, DbError> db = open_registry(owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  return Registry(std::make_unique<Registry::Impl>(Registry::Impl{owlery, std::move(*db), {}, {}}));
}

bool hold_registry(Registry& registry, const fs::path& owlery) {
  if (registry) {
    Registry::Impl& held = registry.impl();
    if (held.db && held.owlery == owlery && !database_file_moved(held.db.get())) return true;
    close_held(held);  // the old connection goes before the new one opens
  }
  std::expected<Registry, DbError> opened = hold_registry(owlery);
  registry = opened ? std::move(*opened) : Registry();
  return static_cast<bool>(opened);
}

std::optional<std::string> lookup_agent_address(Registry& registry, std::string_view agent_id,
                                                const fs::path& owlery) {
  sqlite3_stmt* stmt = held_statement(registry, owlery, &Registry::Impl::address, ROW_SQL);
  if (!stmt) return lookup_agent_address(agent_id, owlery);
  return read_held_row(stmt, agent_id, read_address);
}

std::optional<std::uint32_t> lookup_agent_pid(Registry& registry, std::string_view agent_id,
                                              const fs::path& owlery) {
  sqlite3_stmt* stmt = held_statement(registry, owlery, &Registry::Impl::pid, PID_SQL);
  if (!stmt) return lookup_agent_pid(agent_id, owlery);
  return read_held_row(stmt, agent_id, read_pid);
}

std::optional<AgentRow> lookup_agent(Registry& registry, std::string_view agent_id,
                                     const fs::path& owlery) {
  sqlite3_stmt* stmt = held_statement(registry, owlery, &Registry::Impl::address, ROW_SQL);
  if (!stmt) return lookup_agent(agent_id, owlery);
  std::optional<AgentRow> row = read_held_row(stmt, agent_id, read_row);
  if (row) row->id = agent_id;
  return row;
}

const void* connection_of(const Registry& registry) {
  return registry ? registry.impl().db.get() : nullptr;
}

const fs::path* owlery_of(const Registry& registry) {
  return registry ? &registry.impl().owlery : nullptr;
}

std::expected<void, DbError> delete_agent(Registry& registry, std::string_view agent_id) {
  auto db = connection(registry);
  if (!db) return std::unexpected(std::move(db.error()));
  return write_rows(*db, "DELETE FROM agents WHERE id = ?1",
                    [&](sqlite3_stmt* stmt) { return bind_text(stmt, 1, agent_id); });
}

std::expected<void, DbError> delete_agent(std::string_view agent_id, const fs::path& owlery) {
  auto registry = hold_registry(owlery);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return delete_agent(*registry, agent_id);
}

std::expected<void, DbError> register_agent(std::string_view agent_id, std::string_view address,
                                            std::uint32_t pid, std::string_view started,
                                            const fs::path& owlery) {
  std::expected<Db, DbError> db = open_registry(owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  return insert_agent(db->get(), agent_id, address, pid, started);
}

namespace {

std::unexpected<AgentError> registry_failed(std::string_view owl_id, DbError&& e) {
  return std::unexpected(
      AgentError{.code = AgentErrorCode::RegistryFailed,
                 .message = "cannot register " + std::string(owl_id) + ": " + to_string(e),
                 .cause = std::move(e)});
}

}  // namespace

std::expected<void, AgentError> register_owl(Registry& registry, std::string_view owl_id,
                                             std::string_view address, std::uint32_t pid,
                                             std::string_view started) {
  auto db = connection(registry);
  if (!db) return registry_failed(owl_id, std::move(db.error()));
  auto transaction = Transaction::begin(*db);
  if (!transaction) return registry_failed(owl_id, std::move(transaction.error()));
  auto holder = read_holder(*db, owl_id);
  if (!holder) return registry_failed(owl_id, std::move(holder.error()));
  if (*holder && holds(**holder, pid)) {
    const std::uint32_t holder_pid = *(*holder)->pid;
    return std::unexpected(AgentError{
        .code = AgentErrorCode::OwlHeld,
        .message = std::string(owl_id) + " is already registered by the running process " +
                   std::to_string(holder_pid) + " at " + (*holder)->address,
        .holder_pid = holder_pid,
        .holder_address = std::move((*holder)->address)});
  }
  if (auto inserted = insert_agent(*db, owl_id, address, pid, started); !inserted)
    return registry_failed(owl_id, std::move(inserted.error()));
  if (auto committed = transaction->commit(); !committed)
    return registry_failed(owl_id, std::move(committed.error()));
  return {};
}

std::expected<void, AgentError> register_owl(std::string_view owl_id, std::string_view address,
                                             std::uint32_t pid, std::string_view started,
                                             const fs::path& owlery) {
  auto registry = hold_registry(owlery);
  if (!registry) return registry_failed(owl_id, std::move(registry.error()));
  return register_owl(*registry, owl_id, address, pid, started);
}

std::expected<bool, DbError> unregister_owl(Registry& registry, std::string_view owl_id,
                                            std::string_view address, std::uint32_t pid) {
  auto db = connection(registry);
  if (!db) return std::unexpected(std::move(db.error()));
  auto removed = write_rows(*db, "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3",
                            [&](sqlite3_stmt* stmt) {
                              int rc = bind_text(stmt, 1, owl_id);
                              if (rc == SQLITE_OK) rc = bind_text(stmt, 2, address);
                              if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, pid);
                              return rc;
                            });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return sqlite3_changes(*db) > 0;
}

std::expected<bool, DbError> unregister_owl(std::string_view owl_id, std::string_view address,
                                            std::uint32_t pid, const fs::path& owlery) {
  auto registry = hold_registry(owlery);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return unregister_owl(*registry, owl_id, address, pid);
}

namespace {

bool has_agents_table(sqlite3* db) {
  auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
  return stmt && sqlite3_step(stmt->get()) == SQLITE_ROW;
}

}  // namespace

std::expected<std::vector<AgentRow>, DbError> list_agents(const fs::path& owlery) {
  const fs::path file = owlery / ".registry";
  std::vector<AgentRow> rows;
  if (!path_exists(file)) return rows;
  std::expected<Db, DbError> db = open_database_read_only(file);
  if (!db) return std::unexpected(std::move(db.error()));
  std::expected<Stmt, DbError> stmt =
      prepare(db->get(), "SELECT id, address, pid, started FROM agents ORDER BY id");
  if (!stmt) {
    // A registry file that never got its table holds no agent.
    if (stmt.error().code == SQLITE_ERROR && !has_agents_table(db->get())) return rows;
    return std::unexpected(std::move(stmt.error()));
  }
  auto text = [&](int column) { return read_text_column(stmt->get(), column); };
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
