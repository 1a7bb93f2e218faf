#ifndef QEL_SETTINGS_H_
#define QEL_SETTINGS_H_

// The per-user document settings.json in the qel home and its member "sync",
// which records where the user stands on cross-machine context sync. Every
// other top-level member belongs to other features and survives every save.
// What a load falls back to and how a save writes: docs/design.md, Settings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/error.h"

namespace qel {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The name of `state` as settings.json stores it: "unset", "enabled",
// "declined", "remind-later", "failing". Never fails.
std::string_view sync_state_name(SyncState state);

// On success the state whose name equals `name` byte for byte. On failure
// (no state has that name) nullopt.
[[nodiscard]] std::optional<SyncState> parse_sync_state(std::string_view name);

// The stored record, members in the order they are written. Timestamps are
// text (YYYY-MM-DDTHH:MM:SSZ when qel writes them), never parsed. Default
// construction gives the default record.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// Reads settings.json afresh. On success the record it stores. On failure (a
// file missing, unreadable, not strict JSON, or a "sync" breaking any value
// rule) the default record, never a partial one. Fatal only when the qel
// home cannot be resolved or created.
SyncSettings load_sync_settings();

// Replaces the member "sync" of settings.json with `settings`, every other
// member kept in order, the document replaced atomically (one that is not an
// object is kept first as settings.json.unreadable). On success nothing. On
// failure the error, settings.json as it was: illegal_byte_sequence when a
// text member is not UTF-8, else the write's. Fatal as load_sync_settings.
[[nodiscard]] std::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// The two halves of the above on text, for callers that hold a document.
// parse_sync_document: on success the record `document` holds; on failure
// (where load_sync_settings would fall back to the default) nullopt.
// render_sync_document: on success `existing` (any bytes) as the save would
// write it with `settings`; on failure (a text member not UTF-8) nullopt.
[[nodiscard]] std::optional<SyncSettings> parse_sync_document(std::string_view document);
[[nodiscard]] std::optional<std::string> render_sync_document(std::string_view existing,
                                                              const SyncSettings& settings);

}  // namespace qel

#endif  // QEL_SETTINGS_H_
