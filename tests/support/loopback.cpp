#include "loopback.h"

#include <stdexcept>

namespace qel::test {

Endpoint listener(int backlog, int rcvbuf) {
  std::optional<Endpoint> e = loopback(Family::V4, backlog, rcvbuf);
  if (!e) throw std::runtime_error("no IPv4 loopback listener");
  return std::move(*e);
}

Endpoint refusing_port() {
  std::optional<Endpoint> e = loopback(Family::V4, std::nullopt);
  if (!e) throw std::runtime_error("no IPv4 loopback port");
  return std::move(*e);
}

}  // namespace qel::test
