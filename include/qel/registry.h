#ifndef QEL_REGISTRY_H_
#define QEL_REGISTRY_H_

// The agent registry: the SQLite database .registry in the owlery, one row
// per running agent (owl id, listening address, process id, start time).
// Every call opens its own connection and closes it before returning.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/spool.h"

namespace qel {

// Creates the agents table; SQLite keeps this text, less "IF NOT EXISTS".
extern const char* const REGISTRY_CREATE_TABLE_SQL;

// Opens <owlery>/.registry with the shared connection setup and creates the
// agents table. Does not create the owlery: a missing one fails the open.
// On success returns the connection; on failure the error.
[[nodiscard]] std::expected<Db, DbError> open_registry(const std::filesystem::path& owlery);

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
// a starting agent registers with register_owl (qel/agent.h), which does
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

// Every row of <owlery>/.registry, by id, read through a read-only
// connection: a missing owlery, registry file or table gives no rows and
// nothing is created. On success returns the rows. On failure the error.
[[nodiscard]] std::expected<std::vector<AgentRow>, DbError> list_agents(
    const std::filesystem::path& owlery);

}  // namespace qel

#endif  // QEL_REGISTRY_H_
