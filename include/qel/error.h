#ifndef QEL_ERROR_H_
#define QEL_ERROR_H_

// The error values of the library and the one exception it raises.
//
// A call that can fail in a way its caller may act on returns
// std::expected<T, E> and is [[nodiscard]]: E is DbError for the spool and
// the registry, IoError for the settings write, std::error_code for the
// platform layer. Calls that absorb their failures keep plain forms:
// lookups return std::optional, load_sync_settings falls back to the
// default record, deliver_message and render_sync_prompt report nothing.
//
// FatalError is raised only where the tool cannot go on, and by these calls
// alone (and by any call that makes them):
//   - qel_home_dir, owlery_dir: the qel home or the owlery cannot be
//     resolved or created; and so perch_dir, load_sync_settings,
//     save_sync_settings, deliver_message and render_sync_prompt;
//   - enqueue_message, now_text: the system clock reads before the Unix
//     epoch; and so deliver_message and render_sync_prompt.
// No library code catches it.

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


}  // namespace qel

#endif  // QEL_ERROR_H_
