/*
 * Holds the test helpers that need no platform calls of their own: small file operations, SQLite
 * access, and checks on children and fatal errors. Each SQL helper opens its own connection and
 * closes it before it returns or throws, so no handle or lock is left for the code under test to
 * meet. For queries, open_db closes the handle if opening fails, and query_handle takes it over
 * after that.
 */
#include "test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "qel/error.h"

namespace qel::test {
namespace fs = std::filesystem;

void use_path_only(const fs::path& dir) { set_env_var("PATH", dir.string()); }

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so tests could not compare the list without this.
  std::sort(names.begin(), names.end());
  return names;
}

void write_all(const fs::path& path, const std::string& bytes) {
  // Binary mode keeps Windows from turning each line feed into a carriage return and a line feed.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

sqlite3* open_db(const fs::path& db, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                 const std::string& uri_parameters = {}) {
  sqlite3* handle = nullptr;
  auto utf8 = db.u8string();  // SQLite takes UTF-8 file names everywhere
  std::string name(reinterpret_cast<const char*>(utf8.c_str()), utf8.size());
  if (!uri_parameters.empty()) {
    // Gives "file:/C:/t/a.db?immutable=1" for C:/t/a.db, and "file:/t/a.db?immutable=1" for
    // /t/a.db, which has its slash already.
    const std::string generic = db.generic_string();  // a Windows drive path gets a slash first
    name =
        "file:" + std::string(generic.starts_with('/') ? "" : "/") + generic + "?" + uri_parameters;
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open still yields a handle, which carries the message and must be closed; it is
    // null only when memory ran out.
    std::string msg = handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close(handle);
    throw std::runtime_error("open " + db.string() + ": " + msg);
  }
  // Waits up to five seconds for another connection's lock before giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(handle, 5000);
  return handle;
}

// Owns `handle` from here on and closes it on success and on failure. Only the first statement in
// `sql` is run.
std::vector<std::vector<std::string>> query_handle(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error("prepare failed: " + sql + ": " + msg);
  }
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("<null>");
      } else {
        // The text is fetched before its size, because the fetch may convert the value and so
        // change its byte count.
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  // Copied now, since the message belongs to the handle that is closed next.
  std::string msg = sqlite3_errmsg(handle);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  if (rc != SQLITE_DONE) throw std::runtime_error("query failed: " + sql + ": " + msg);
  return rows;
}

}  // namespace

void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* handle = open_db(db);
  char* err = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(handle);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + sql + ": " + msg);
}

std::vector<std::vector<std::string>> query_sql(const fs::path& db, const std::string& sql) {
  return query_handle(open_db(db), sql);
}

std::vector<std::vector<std::string>> query_sql_immutable(const fs::path& db,
                                                          const std::string& sql) {
  return query_handle(open_db(db, SQLITE_OPEN_READONLY, "immutable=1"), sql);
}

int only_child() {
  auto pids = child_pids();
  // EXPECT_EQ records the failure but goes on, so a pid must be returned even then: -1 for no
  // child, the first of several.
  EXPECT_EQ(pids.size(), 1u);
  return pids.empty() ? -1 : pids.front();
}

std::string fatal_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

}  // namespace qel::test
