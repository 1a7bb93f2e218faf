// Delivers one message into the qel home named by argv[1], then prints the
// row that reached the owl's spool as "<from_id>|<body>".
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>

#include "qel/delivery.h"
#include "qel/perch_path.h"

int main(int argc, char** argv) {
  if (argc != 2 || setenv("QEL_HOME", argv[1], 1) != 0) return 2;
  const auto route = qel::try_deliver_message("package-owl", "consumer", "hello from a consumer");
  if (!route || *route != qel::DeliveryRoute::Spooled) return 3;

  const auto spool = *qel::perch_dir("package-owl") / "spool.db";
  sqlite3* db = nullptr;
  sqlite3_stmt* row = nullptr;
  int status = 1;
  if (sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages", -1, &row, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(row) == SQLITE_ROW) {
    std::printf("%s|%s\n", sqlite3_column_text(row, 0), sqlite3_column_text(row, 1));
    status = 0;
  }
  sqlite3_finalize(row);
  sqlite3_close(db);
  return status;
}
