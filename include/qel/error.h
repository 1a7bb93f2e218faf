#ifndef QEL_ERROR_H_
#define QEL_ERROR_H_

// The error values of the library and the one exception it raises.
//
// A call that can fail in a way its caller may act on returns
// std::expected<T, E> and is [[nodiscard]]. E is, by module:
//   - DbError: the spool and the registry's own operations (qel/spool.h,
//     qel/registry.h: enqueue_message, delete_agent, unregister_owl, ...);
//   - IoError: save_sync_settings and the other settings writes;
//   - std::error_code: the platform layer, open_receiver, receiver_address,
//     write_framed_message;
//   - FrameError: FrameDecoder (qel/frame.h);
//   - AgentError: the agent side above the stores: try_deliver_message,
//     register_owl and Registration, serve_frames, show_pending,
//     follow_owl and Follower, answer_hook, take_unverified and
//     drop_unverified.
// Calls that absorb their failures keep plain forms: lookups return
// std::optional, load_sync_settings falls back to the default record,
// deliver_message and render_sync_prompt report nothing.
//
// FatalError is raised only where the tool cannot go on, and by these calls
// alone (and by any call that makes them):
//   - qel_home_dir, owlery_dir: the qel home or the owlery cannot be
//     resolved or created; and so perch_dir, load_sync_settings,
//     save_sync_settings, deliver_message and render_sync_prompt;
//   - enqueue_message, now_text: the system clock reads before the Unix
//     epoch; and so deliver_message and render_sync_prompt.
// No library code catches it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// Raised where the tool cannot go on (no qel home, clock before the epoch).
// The library never catches it; the caller's unit of work fails with what().
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view fixed_text, std::string_view cause);
};

// "<system message> (os error <code>, kind <name>)", the cause text of fatal
// errors and of wrapped I/O errors. The kind is a stable name of the error's
// portable condition: NotFound, PermissionDenied, AlreadyExists,
// NotADirectory, ReadOnlyFilesystem, StorageFull, ..., else Other.
std::string describe_error(const std::error_code& ec);

// An I/O failure of a store write: the system error and what was being done.
struct IoError {
  std::error_code code;
  std::string context;  // e.g. "write /home/u/.local/share/qel/settings.json"
};

std::string to_string(const IoError& e);

// An SQLite failure (primary and extended result codes, SQLite's message),
// or, when `io` is set, a wrapped I/O error met before SQLite was reached.
struct DbError {
  int code = 0;
  int extended_code = 0;
  std::string message;
  std::error_code io;
};

// "<SQLite's message> (SQLite <code>)", with ", extended <code>" inside the
// parentheses when the extended code says more; for a wrapped I/O error
// "<message>: <system message> (os error <code>)".
std::string to_string(const DbError& e);

// What went wrong on the agent side, for a caller to act on by `code`.
enum class AgentErrorCode {
  InvalidTarget,   // the target id names no perch
  PerchRefused,    // another user may change the perch: `path`
  SpoolFailed,     // the spool did not take the message: `cause`
  Uncertain,       // the append's commit failed: stored or not (`cause`)
  OwlHeld,         // a live agent holds the owl: `holder_pid`, `holder_address`
  RegistryFailed,  // registering or unregistering failed: `cause`
  ReaderBusy,      // another process holds the reader lock: `holder_pid`
  OutputFailed,    // showing a message failed: the output is gone
  ListenFailed,    // the listening socket failed: `io`
  Unstored,        // `count` frames shown could not be stored: `cause`
  Failed,          // anything else; `message` says what, `cause` or `io` why
};

// An agent-side failure: its code, the message as the user is told it, and
// the detail a caller acts on (members unused by a code stay empty).
struct AgentError {
  AgentErrorCode code = AgentErrorCode::Failed;
  std::string message{};
  std::uint32_t holder_pid = 0;    // OwlHeld, ReaderBusy; 0 when it could not be read
  std::string holder_address{};    // OwlHeld
  std::string path{};              // PerchRefused: the directory, as UTF-8 where it is
  std::optional<DbError> cause{};  // the store's error behind it, where there is one
  std::error_code io{};            // ListenFailed, and Failed where a system call failed
  std::size_t count = 0;           // Unstored
  // Uncertain: a retry may store the message twice.
  bool may_be_stored() const { return code == AgentErrorCode::Uncertain; }
};

// The message.
std::string to_string(const AgentError& e);

}  // namespace qel

#endif  // QEL_ERROR_H_
