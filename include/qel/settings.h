#ifndef QEL_SETTINGS_H_
#define QEL_SETTINGS_H_

// The per-user document settings.json in the qel home and its member "sync",
// which records where the user stands on cross-machine context sync. Every
// other top-level member belongs to other features and survives every save.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/error.h"

namespace qel {

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view sync_state_name(SyncState state);

// The state whose name equals `name` byte for byte, else nullopt.
[[nodiscard]] std::optional<SyncState> parse_sync_state(std::string_view name);

// The stored record, members in the order they are written. Timestamps are
// text (YYYY-MM-DDTHH:MM:SSZ when this system writes them) and are never
// parsed. Default construction gives the default record.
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

// Reads settings.json afresh. Never fails: a missing or unreadable file, text
// that is not strict JSON (a byte-order mark included), a top level that is
// not an object, no "sync" member, or a "sync" value breaking any value rule
// gives the default record; no partial record is ever returned.
// Fatal only when the qel home cannot be resolved or created.
SyncSettings load_sync_settings();

// Replaces the "sync" member of settings.json with `settings` (in place when
// present, else appended), keeping every other member in order, and writes
// the document in the two-space layout without a final line feed (numbers
// other than 64-bit integers in the shortest form that reads back as the
// same double, e.g. 1e100, -1.5e-7, 100.0). The new
// document replaces the old one atomically. An existing document that
// cannot be read or is not a JSON object is treated as empty; when it was
// read and is not empty, its bytes are first kept, atomically, as
// settings.json.unreadable beside it (replacing an earlier copy), and a
// failure to keep them is returned with nothing else written.
// On failure returns the error: illegal_byte_sequence (invalid data) when a text
// member is not valid UTF-8, nothing written; else the error of writing the
// file. Fatal only when the qel home cannot be resolved or created.
[[nodiscard]] std::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// The two halves of the above on text, for callers that hold a document.
// parse_sync_document: the record held by `document`, or nullopt when
// load_sync_settings would fall back to the default.
// render_sync_document: `existing` (any bytes) with its sync member replaced
// by `settings`; nullopt when a text member is not valid UTF-8.
[[nodiscard]] std::optional<SyncSettings> parse_sync_document(std::string_view document);
[[nodiscard]] std::optional<std::string> render_sync_document(std::string_view existing,
                                                              const SyncSettings& settings);

}  // namespace qel

#endif  // QEL_SETTINGS_H_
