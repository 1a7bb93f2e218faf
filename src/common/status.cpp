#include "qel/status.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/clock.h"
#include "qel/error.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"
#include "qel/unverified_store.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

// The directories below `dir`, by name; a missing `dir` has none. Listed
// through the directory checked, when it is held.
std::expected<std::vector<std::string>, IoError> subdirectories(const fs::path& dir) {
  std::vector<std::string> names;
  // Most perches have no "nested": one look through the owlery held tells.
  if (!path_exists(dir)) return names;
  std::error_code ec;
  const fs::path listed = held_name(dir);
  if (!fs::is_directory(listed, ec)) return names;
  fs::directory_iterator it(listed, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A name without a UTF-8 form (possible on Windows) names no owl.
    if (!it->is_directory(type_ec)) continue;
    if (std::optional<std::string> name = path_to_utf8(it->path().filename()))
      names.push_back(std::move(*name));
  }
  if (ec) return std::unexpected(IoError{ec, "list " + path_to_utf8(dir).value_or("a directory")});
  std::sort(names.begin(), names.end());
  return names;
}

void read_spool_state(OwlStatus& owl, std::int64_t now) {
  // A perch that another account may change is not read: it tells nothing
  // of the owl's, and its files could lead anywhere.
  try {
    look_at_perch_path(owl.perch);
  } catch (const FatalError& refused) {
    owl.spool_error =
        DbError{0, 0, refused.what(), std::make_error_code(std::errc::permission_denied)};
    return;
  }
  auto kept = count_unverified(owl.perch);
  if (kept)
    owl.unverified = *kept;
  else
    owl.unverified_error = std::move(kept.error());
  auto summary = pending_summary(owl.perch, now);
  if (!summary) {
    owl.spool_error = std::move(summary.error());
    return;
  }
  owl.pending = summary->count;
  owl.oldest_pending_at = summary->oldest_created_at;
}

// A spool's read is nearly all SQLite's own work on a connection of its
// own (the open, the schema, the query), so many spools are read faster on
// several cores: up to READ_THREADS threads, one for every OWLS_PER_THREAD
// owls, fewer where a thread would cost more than it saves.
constexpr std::size_t READ_THREADS = 4;
constexpr std::size_t OWLS_PER_THREAD = 16;

// Runs work(i) for every i below `count`, each once, on up to READ_THREADS
// threads. A thread that cannot be started leaves its share to the others;
// what a call throws is thrown here once all have ended.
void for_each_owl(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto read = [&] {
    try {
      for (std::size_t i; (i = next++) < count;) work(i);
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({READ_THREADS, cores, count / OWLS_PER_THREAD});
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(read);
  } catch (const std::system_error&) {
  }
  read();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// A row without a pid is Stale without any probe. None is not a result here; it belongs to owls
// that no row matched.
ReceiverState probe(const AgentRow& row, int timeout_ms) {
  return row.pid && agent_is_live(*row.pid, row.address, std::chrono::milliseconds(timeout_ms))
             ? ReceiverState::Live
             : ReceiverState::Stale;
}

}  // namespace

std::string_view receiver_state_name(ReceiverState state) {
  switch (state) {
    case ReceiverState::Live: return "live";
    case ReceiverState::Stale: return "stale";
    case ReceiverState::None: break;
  }
  return "none";
}

HomeStatus home_status(int probe_timeout_ms) {
  HomeStatus status;
  status.home = qel_home_path();
  status.owlery = status.home / "owlery";
  status.home_exists = path_exists(status.home);
  status.now = unix_seconds_now();

  if (auto document = read_file(status.home / "settings.json"))
    status.sync = parse_sync_document(*document).value_or(SyncSettings{});

  auto top = subdirectories(status.owlery);
  if (!top) status.owlery_error = std::move(top.error());
  std::vector<OwlStatus> perches;
  for (const std::string& name : top ? *top : std::vector<std::string>{}) {
    if (!is_valid_perch_name(name)) continue;
    perches.push_back(
        {.id = name, .perch = status.owlery / path_from_utf8(name), .has_perch = true});
  }
  // Each perch's nested perches are listed on the threads that read the
  // spools, and read once all are known.
  std::vector<std::expected<std::vector<std::string>, IoError>> nested(perches.size());
  for_each_owl(perches.size(), [&](std::size_t i) {
    read_spool_state(perches[i], status.now);
    nested[i] = subdirectories(perches[i].perch / "nested");
  });
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < perches.size(); ++i) {
    const fs::path below = perches[i].perch / "nested";
    const std::string parent = perches[i].id;
    status.owls.push_back(std::move(perches[i]));
    if (!nested[i] && !status.owlery_error) status.owlery_error = std::move(nested[i].error());
    for (const std::string& child : nested[i] ? *nested[i] : std::vector<std::string>{}) {
      if (!is_valid_perch_name(child)) continue;
      unread.push_back(status.owls.size());
      status.owls.push_back({.id = child,
                             .parent = parent,
                             .perch = below / path_from_utf8(child),
                             .has_perch = true});
    }
  }
  for_each_owl(unread.size(),
               [&](std::size_t i) { read_spool_state(status.owls[unread[i]], status.now); });

  auto agents = list_agents(status.owlery);
  if (!agents) status.registry_error = std::move(agents.error());
  for (const AgentRow& row : agents ? *agents : std::vector<AgentRow>{}) {
    // The row is the owl's whose perch delivery would use; else the first
    // perch of that id.
    const std::optional<fs::path> place = perch_dir_in(status.owlery, row.id);
    auto same_id = [&](const OwlStatus& owl) { return owl.id == row.id; };
    auto it = std::find_if(status.owls.begin(), status.owls.end(), [&](const OwlStatus& owl) {
      return same_id(owl) && place && owl.perch == *place;
    });
    if (it == status.owls.end()) it = std::find_if(status.owls.begin(), status.owls.end(), same_id);
    if (it == status.owls.end()) {
      OwlStatus owl{.id = row.id};
      if (place) {
        owl.perch = *place;
        if (place->parent_path().filename() == "nested")
          owl.parent = path_to_utf8(place->parent_path().parent_path().filename()).value_or("");
      }
      status.owls.push_back(std::move(owl));
      it = std::prev(status.owls.end());
    }
    it->address = row.address;
    it->pid = row.pid;
    it->receiver = probe(row, probe_timeout_ms);
  }

  // Each nested owl after its parent: sorted by (parent or self, nested, id).
  std::stable_sort(status.owls.begin(), status.owls.end(),
                   [](const OwlStatus& a, const OwlStatus& b) {
                     const std::string& a_root = a.parent.empty() ? a.id : a.parent;
                     const std::string& b_root = b.parent.empty() ? b.id : b.parent;
                     if (a_root != b_root) return a_root < b_root;
                     if (a.parent.empty() != b.parent.empty()) return a.parent.empty();
                     return a.id < b.id;
                   });
  return status;
}

}  // namespace qel
