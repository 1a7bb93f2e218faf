// Delivers one message into the qel home named by argv[1], then prints the
// row that reached the owl's spool as "<from_id>|<body>".
#include <stdlib.h>

#include <cstdio>

#include "qel/delivery.h"
#include "qel/perch_path.h"
#include "qel/spool.h"

int main(int argc, char** argv) {
  if (argc != 2 || setenv("QEL_HOME", argv[1], 1) != 0) return 2;
  const auto route = qel::try_deliver_message("package-owl", "consumer", "hello from a consumer");
  if (!route || *route != qel::DeliveryRoute::Spooled) return 3;
  const auto rows = qel::read_spool(*qel::perch_dir("package-owl"));
  if (!rows || rows->size() != 1) return 4;
  std::printf("%s|%s\n", rows->front().from_id.c_str(), rows->front().body.c_str());
}
