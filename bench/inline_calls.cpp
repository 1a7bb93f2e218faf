/*
 * Delivers a message with direct SQLite and socket calls, either into a spool database or over
 * TCP. Both deliveries find the owlery through QEL_HOME and look the target up in its registry:
 * the spool path goes on only when no address comes back, the live path only when one does. Each
 * database is opened by open_with_setup(), used for one operation and closed within the same call.
 * The append also threads a StepClock through its stages, so the order of the done() calls decides
 * which stage each stretch of time is charged to.
 */
#include "inline_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qel/registry.h"
#include "qel/spool.h"

namespace qel::bench {

namespace {

// NOMUTEX relies on each connection staying within the call that opened it. EXRESCODE refines
// error codes only; the tests here are for OK, ROW and DONE, which it leaves alone.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

constexpr const char* INSERT_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

// Notes where each step ends when timing was asked for; a single branch
// otherwise, so the baselines pay nothing for it.
class StepClock {
 public:
  // The first interval starts here, so work before the first done(), such as making the perch
  // directory, counts towards Step::Open.
  explicit StepClock(StepTimes* times) : times_(times) {
    if (times_) last_ = std::chrono::steady_clock::now();
  }
  // Charges the time since the previous done() to step. Leaving out a call would add its time to
  // the next step.
  void done(Step step) {
    if (!times_) return;
    auto now = std::chrono::steady_clock::now();
    times_->of[static_cast<int>(step)] = now - last_;
    last_ = now;
  }

 private:
  StepTimes* times_;
  std::chrono::steady_clock::time_point last_;
};

bool run_once(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, 0, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// A null pointer would bind SQL NULL, so an empty view is bound as "" instead. The bytes are not
// copied and must outlive the step.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_STATIC, SQLITE_UTF8);
}

// Runs after each commit, with the number of frames now in the WAL. The passive checkpoint copies
// what it can, and truncation follows only if that was everything: with 70 frames and 40 copied,
// the WAL is left for a later commit. The zero timeout keeps a writer from waiting on other
// connections. It returns OK regardless, because an error would make the already committed INSERT
// report failure.
int truncate_at_64_frames(void*, sqlite3* db, const char* schema, int frames) {
  if (frames < 64) return SQLITE_OK;
  sqlite3_busy_timeout(db, 0);
  int in_wal = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &in_wal, &copied) ==
          SQLITE_OK &&
      copied == in_wal)
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return SQLITE_OK;
}

// Returns a connection the caller must close, or null with nothing left open. It ends the first
// three timed steps itself.
sqlite3* open_with_setup(const std::string& path, StepClock& clock) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, OPEN_FLAGS, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    // A failed open can still leave a handle to release; closing null does nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // This replaces SQLite's automatic checkpoint, which uses the same hook.
  sqlite3_wal_hook(db, truncate_at_64_frames, nullptr);
  clock.done(Step::Open);
  bool ok = run_once(db, "PRAGMA journal_mode='WAL'");
  clock.done(Step::JournalMode);
  ok =
      ok && run_once(db, "PRAGMA busy_timeout=5000") && run_once(db, "PRAGMA journal_size_limit=0");
  clock.done(Step::BusyPragma);
  if (!ok) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes only the last component, so parents must come first. EEXIST covers another process making
// it between the two calls.
bool ensure_dir(const std::string& path) {
  return path_exists(path) || ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// The owlery of the home QEL_HOME names, made when missing; empty when
// QEL_HOME is not set or a directory cannot be made.
std::string owlery_of_home() {
  const char* home = std::getenv("QEL_HOME");
  // An empty value counts as unset; otherwise the path would become "/owlery".
  if (!home || !*home) return {};
  std::string owlery = std::string(home) + "/owlery";
  if (!ensure_dir(home) || !ensure_dir(owlery)) return {};
  return owlery;
}

bool parse_ipv4_address(const std::string& text, sockaddr_in* out) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port > 65535) return false;
  out->sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int connect_within_2s(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking, because send_all() treats EAGAIN as failure.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part, so the view shrinks until it is empty. MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Open: return "open, busy timeout, WAL files kept";
    case Step::JournalMode: return "PRAGMA journal_mode='WAL'";
    case Step::BusyPragma: return "busy_timeout, journal_size_limit";
    case Step::CreateTable: return "CREATE TABLE IF NOT EXISTS";
    case Step::Alters: return "two ALTER TABLE (both fail)";
    case Step::Insert: return "INSERT (autocommit, checkpoint at 64)";
    case Step::Marker: return ".has-messages marker";
    case Step::Close: return "sqlite3_close_v2 (folds the WAL)";
    case Step::Count: break;
  }
  return "?";
}

// True means the row was committed. An early return leaves the later entries of times untouched.
bool inline_append(const std::string& perch_dir, std::string_view from_id, std::string_view body,
                   StepTimes* times) {
  StepClock clock(times);
  if (!ensure_dir(perch_dir)) return false;
  sqlite3* db = open_with_setup(perch_dir + "/spool.db", clock);
  if (!db) return false;
  bool ok = run_once(db, SPOOL_CREATE_TABLE_SQL);
  clock.done(Step::CreateTable);
  (void)run_once(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)run_once(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  // Both results are dropped: the ALTERs fail when the columns already exist, and that must not
  // stop the append.
  clock.done(Step::Alters);
  if (ok) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    sqlite3_int64 created_at = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, INSERT_SQL, -1, 0, &stmt, nullptr);
    // The first failure stays in rc and skips the rest. In autocommit the step also commits, so
    // the checkpoint hook runs inside it.
    if (rc == SQLITE_OK) rc = bind_text(stmt, 1, from_id);
    if (rc == SQLITE_OK) rc = bind_text(stmt, 2, body);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, created_at);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 4, 0);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    ok = rc == SQLITE_DONE;
  }
  clock.done(Step::Insert);
  // The marker follows the commit, so a failed insert does not create one. Failing to write it
  // leaves the result true, since the message is already stored.
  if (ok && ensure_dir(perch_dir)) {
    int fd = ::open((perch_dir + "/.has-messages").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  clock.done(Step::Marker);
  sqlite3_close_v2(db);
  clock.done(Step::Close);
  return ok;
}

// Gives nullopt for an unknown id, a non-text address and a database error alike.
std::optional<std::string> inline_lookup_address(const std::string& owlery, std::string_view id) {
  StepClock untimed(nullptr);
  sqlite3* db = open_with_setup(owlery + "/.registry", untimed);
  if (!db) return std::nullopt;
  std::optional<std::string> address;
  sqlite3_stmt* stmt = nullptr;
  if (run_once(db, REGISTRY_CREATE_TABLE_SQL) &&
      sqlite3_prepare_v3(db, "SELECT address FROM agents WHERE id = ?1", -1, 0, &stmt, nullptr) ==
          SQLITE_OK &&
      bind_text(stmt, 1, id) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
      sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
    // Copied before finalizing, which invalidates the column's pointer.
    address.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return address;
}

bool inline_spool_delivery(std::string_view target, std::string_view from_id,
                           std::string_view body) {
  std::string owlery = owlery_of_home();
  // Having an address is enough to refuse; no connection is tried.
  if (owlery.empty() || inline_lookup_address(owlery, target)) return false;
  return inline_append(owlery + "/" + std::string(target), from_id, body);
}

bool inline_live_delivery(std::string_view target, std::string_view from_id,
                          std::string_view body) {
  std::string owlery = owlery_of_home();
  if (owlery.empty()) return false;
  std::optional<std::string> text = inline_lookup_address(owlery, target);
  sockaddr_in address;
  if (!text || !parse_ipv4_address(*text, &address)) return false;
  int fd = connect_within_2s(address);
  if (fd < 0) return false;

  // 13 is the size of "__REPLY_TO__:", and the two 1s are the line feeds. From "ann" with body
  // "hi" it is 13 + 3 + 1 + 2 + 1 = 20, sent as 00 00 00 14; the four length bytes are not
  // counted.
  std::uint32_t length = static_cast<std::uint32_t>(13 + from_id.size() + 1 + body.size() + 1);
  std::string frame;
  frame.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  frame += "__REPLY_TO__:";
  frame += from_id;
  frame += '\n';
  frame += body;
  frame += '\n';
  // True means the kernel took every byte, not that the peer has read them.
  bool sent = send_all(fd, frame);
  ::close(fd);
  return sent;
}

}  // namespace qel::bench
