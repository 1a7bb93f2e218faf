/*
 * Claims an owl id for one process in the registry's agents table and gives it up again. A claim
 * opens the registry, takes the write lock, reads the row now under that id and probes whoever it
 * names; only when no other live process answers is the row written and committed. Giving up is a
 * single DELETE outside that transaction. SQLite failures come back as values, and a refused claim
 * carries the holder's pid and address instead.
 */
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/db.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/agent.h"
#include "qel/registry.h"
#include "qel/socket_address.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// Short: the check runs inside the registry's write transaction, and every
// other writer waits for it.
constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};

struct Holder {
  std::string address;
  std::optional<std::uint32_t> pid;  // absent when the stored value is no pid
};

// Leaves `taken` false, which is what makes to_string report the database error and not a holder.
std::unexpected<RegisterError> store_error(DbError e) {
  return std::unexpected(RegisterError{false, 0, {}, std::move(e)});
}

// No row gives nullopt, which is not an error: the id is free.
std::expected<std::optional<Holder>, DbError> read_holder(sqlite3* db, std::string_view owl_id) {
  auto stmt = prepare(db, "SELECT address, pid FROM agents WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = bind_text(stmt->get(), 1, owl_id);
  // A failed bind skips the step, and its code, being neither DONE nor ROW, is returned as the
  // error below.
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  Holder holder;
  // A NULL address leaves the string empty.
  if (const auto* text = sqlite3_column_text(stmt->get(), 0))
    holder.address.assign(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  const sqlite3_int64 pid = sqlite3_column_int64(stmt->get(), 1);
  // Without the range check a stored 4294967296 would be cut to pid 0 by the cast.
  if (sqlite3_column_type(stmt->get(), 1) == SQLITE_INTEGER && pid >= 0 && pid <= UINT32_MAX)
    holder.pid = static_cast<std::uint32_t>(pid);
  return holder;
}

// A live holder: its process runs and its address takes a connection. A
// pid alone may have been reused by an unrelated process after a crash.
bool holds(const Holder& holder, std::uint32_t our_pid) {
  // A row with our own pid never blocks, so a process can register again under a new address. The
  // cheap checks come first; the connection attempt may take the whole PROBE_TIMEOUT.
  if (!holder.pid || *holder.pid == our_pid || !process_alive(*holder.pid)) return false;
  std::optional<SocketAddress> address = parse_socket_address(holder.address);
  return address && tcp_connect(*address, PROBE_TIMEOUT).has_value();
}

}  // namespace

std::string to_string(const RegisterError& e) {
  if (e.taken)
    return "held by the running process " + std::to_string(e.holder_pid) + " at " +
           e.holder_address;
  return to_string(e.db);
}

std::expected<void, RegisterError> register_owl(std::string_view owl_id, std::string_view address,
                                                std::uint32_t pid, std::string_view started,
                                                const fs::path& owlery) {
  auto db = open_registry(owlery);
  if (!db) return store_error(std::move(db.error()));
  sqlite3* handle = db->get();
  // Closing the connection without COMMIT rolls the transaction back.
  if (auto begun = exec_once(handle, "BEGIN IMMEDIATE"); !begun)
    return store_error(std::move(begun.error()));
  // The write lock is already held here, so two processes claiming one id cannot both find it
  // free.
  auto holder = read_holder(handle, owl_id);
  if (!holder) return store_error(std::move(holder.error()));
  // holds is true only when a pid is present, so the error can read it unchecked.
  if (*holder && holds(**holder, pid))
    return std::unexpected(RegisterError{true, *(*holder)->pid, (*holder)->address, {}});
  auto stmt =
      prepare(handle, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return store_error(std::move(stmt.error()));
  int rc = bind_text(stmt->get(), 1, owl_id);
  if (rc == SQLITE_OK) rc = bind_text(stmt->get(), 2, address);
  // Bound as 64 bits because a pid above 2147483647 would not fit a signed 32-bit int.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->get(), 3, pid);
  if (rc == SQLITE_OK) rc = bind_text(stmt->get(), 4, started);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return store_error(sqlite_error(handle, rc));
  stmt->reset();
  if (auto committed = exec_once(handle, "COMMIT"); !committed)
    return store_error(std::move(committed.error()));
  return {};
}

// The row must match id, address and pid together, so a process whose id has since been claimed by
// another leaves the new row alone. False means that nothing matched.
std::expected<bool, DbError> unregister_owl(std::string_view owl_id, std::string_view address,
                                            std::uint32_t pid, const fs::path& owlery) {
  auto db = open_registry(owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = prepare(db->get(), "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = bind_text(stmt->get(), 1, owl_id);
  if (rc == SQLITE_OK) rc = bind_text(stmt->get(), 2, address);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt->get(), 3, pid);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db->get(), rc));
  return sqlite3_changes(db->get()) > 0;
}

}  // namespace qel
