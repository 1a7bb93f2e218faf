#ifndef QEL_REGISTRY_H_
#define QEL_REGISTRY_H_

// The agent registry: the SQLite database .registry in the owlery, one row
// per running agent (owl id, listening address, process id, start time).
// A call given the owlery opens its own connection and closes it before
// returning; one given a Registry works on the connection the handle keeps.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// racing for one owl exactly one wins. A running agent registers through
// qel::Registration (qel/receiver.h), which fills pid and started itself.
// On success returns nothing. On failure the error, the row left as it was:
// OwlHeld ("OWL is already registered by the running process PID at
// ADDRESS") or RegistryFailed ("cannot register OWL: <the store's error>").
[[nodiscard]] std::expected<void, AgentError> register_owl(std::string_view owl_id,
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

// ---------------------------------------------------------------------------
// A registry held open, for a process that looks agents up often

// A connection to one owlery's .registry that stays open between calls,
// with its lookups prepared once. Only the connection and the statements
// are kept: every call reads the file anew. Move-only; a default-made one
// holds nothing until hold_registry.
class Registry {
 public:
  struct Impl;
  Registry() noexcept;
  explicit Registry(std::unique_ptr<Impl> impl) noexcept;
  Registry(Registry&&) noexcept;
  Registry& operator=(Registry&&) noexcept;
  ~Registry();
  // Whether the handle has been held at an owlery.
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens <owlery>/.registry as the calls on the owlery do (creating the
// file and table, never the owlery). On success returns the handle. On
// failure the error.
[[nodiscard]] std::expected<Registry, DbError> hold_registry(const std::filesystem::path& owlery);

// Makes `registry` hold <owlery>/.registry, unless it holds the file now at
// that path; one whose file was removed or replaced has its WAL folded into
// that file and is closed first. On success returns true. On failure
// false, and `registry` holds nothing.
bool hold_registry(Registry& registry, const std::filesystem::path& owlery);

// The lookups through `registry`, made to hold <owlery>/.registry first;
// when it cannot, as the calls on the owlery. They return what the calls
// on the owlery return, and leave no transaction open.
[[nodiscard]] std::optional<std::string> lookup_agent_address(Registry& registry,
                                                              std::string_view agent_id,
                                                              const std::filesystem::path& owlery);
[[nodiscard]] std::optional<std::uint32_t> lookup_agent_pid(Registry& registry,
                                                            std::string_view agent_id,
                                                            const std::filesystem::path& owlery);
[[nodiscard]] std::optional<AgentRow> lookup_agent(Registry& registry, std::string_view agent_id,
                                                   const std::filesystem::path& owlery);

// delete_agent, register_owl and unregister_owl on the registry the handle
// holds (from hold_registry), reopened first when its file has moved. On
// success and on failure as the calls on the owlery.
[[nodiscard]] std::expected<void, DbError> delete_agent(Registry& registry,
                                                        std::string_view agent_id);
[[nodiscard]] std::expected<void, AgentError> register_owl(Registry& registry,
                                                           std::string_view owl_id,
                                                           std::string_view address,
                                                           std::uint32_t pid,
                                                           std::string_view started);
[[nodiscard]] std::expected<bool, DbError> unregister_owl(Registry& registry,
                                                          std::string_view owl_id,
                                                          std::string_view address,
                                                          std::uint32_t pid);

}  // namespace qel

#endif  // QEL_REGISTRY_H_
