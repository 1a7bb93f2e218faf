#ifndef QEL_REGISTRY_H_
#define QEL_REGISTRY_H_

// The agent registry: the SQLite database .registry in the owlery, one row
// per running agent (owl id, listening address, process id, start time).
// Every call opens its own connection and closes it before returning.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/error.h"

namespace qel {

// Creates the agents table; SQLite keeps this text, less "IF NOT EXISTS".
extern const char* const REGISTRY_CREATE_TABLE_SQL;

// The agent's address text, or nullopt: no row, a value that is not
// UTF-8 TEXT, or any failure.
[[nodiscard]] std::optional<std::string> lookup_agent_address(std::string_view agent_id,
                                                              const std::filesystem::path& owlery);

// The agent's pid, or nullopt: no row, a value that is not an INTEGER in
// 0..4294967295, or any failure.
[[nodiscard]] std::optional<std::uint32_t> lookup_agent_pid(std::string_view agent_id,
                                                            const std::filesystem::path& owlery);

// Removes the agent's row; no row matching is success too. On failure
// returns the error.
[[nodiscard]] std::expected<void, DbError> delete_agent(std::string_view agent_id,
                                                        const std::filesystem::path& owlery);

// Inserts the agent's row, replacing any row with the same id, unchecked:
// a starting agent registers with register_owl (below), which does
// not take an owl from a live holder. On failure returns the error.
[[nodiscard]] std::expected<void, DbError> register_agent(std::string_view agent_id,
                                                          std::string_view address,
                                                          std::uint32_t pid,
                                                          std::string_view started,
                                                          const std::filesystem::path& owlery);

// One row of the agents table as stored. A pid that is not an INTEGER in
// 0..4294967295 reads as nullopt; an address that is not UTF-8 TEXT as "".
struct AgentRow {
  std::string id;
  std::string address;
  std::optional<std::uint32_t> pid;
  std::string started;
  bool operator==(const AgentRow&) const = default;
};

// The agent's row, its values read as list_agents reads them, or nullopt:
// no row, or any failure. For a caller that needs more than one value of
// the row as of one moment.
[[nodiscard]] std::optional<AgentRow> lookup_agent(std::string_view agent_id,
                                                   const std::filesystem::path& owlery);

// Every row of <owlery>/.registry, by id, read through a read-only
// connection: a missing owlery, registry file or table gives no rows and
// nothing is created. On success returns the rows. On failure the error.
[[nodiscard]] std::expected<std::vector<AgentRow>, DbError> list_agents(
    const std::filesystem::path& owlery);

// ---------------------------------------------------------------------------
// Registering a running agent

// The owl is held by another running agent that accepts connections.
struct OwlHeld {
  std::uint32_t holder_pid = 0;
  std::string holder_address;
  bool operator==(const OwlHeld&) const = default;
};

// Why an owl could not be registered: a live agent holds it, or the store
// failed.
using RegisterError = std::variant<OwlHeld, DbError>;

// "held by the running process <pid> at <address>", or the store's error.
std::string to_string(const OwlHeld& e);
std::string to_string(const RegisterError& e);

// Whether a row's agent is live: its process runs and belongs to this user,
// and `address` takes a connection, within `timeout`, into a listener of
// this user's. A pid alone may have been reused by an unrelated process
// after a crash, and another user may take both the pid and the port on
// purpose, to lock the owl out. Where the system cannot tell who owns a
// socket (Wine), any listener that accepts counts.
[[nodiscard]] bool agent_is_live(std::uint32_t pid, std::string_view address,
                                 std::chrono::milliseconds timeout);

// Writes the owl's row (address, pid, started) in one write transaction
// (BEGIN IMMEDIATE), unless the row there belongs to another process that
// is alive and whose address accepts a connection (within 1 second). A row
// whose process has ended, or whose pid now names some other process that
// does not listen there, is stale and is replaced. Of two registrations
// racing for one owl exactly one wins.
// On success returns nothing. On failure the error: OwlHeld with the
// holder's pid and address, or the store's error; the row is left as it was.
[[nodiscard]] std::expected<void, RegisterError> register_owl(std::string_view owl_id,
                                                              std::string_view address,
                                                              std::uint32_t pid,
                                                              std::string_view started,
                                                              const std::filesystem::path& owlery);

// Removes the owl's row only while it is still ours: the same address and
// pid. On success returns whether a row was removed. On failure the error.
[[nodiscard]] std::expected<bool, DbError> unregister_owl(std::string_view owl_id,
                                                          std::string_view address,
                                                          std::uint32_t pid,
                                                          const std::filesystem::path& owlery);

}  // namespace qel

#endif  // QEL_REGISTRY_H_
