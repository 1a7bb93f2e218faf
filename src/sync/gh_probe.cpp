#include "qel/sync_offer.h"

#include <chrono>

#include "platform/process.h"

namespace qel {

namespace {

// Long enough for a working gh to print its version, short enough that the
// renderer stays quick when gh hangs (waiting on a network or a prompt).
constexpr std::chrono::milliseconds GH_WAIT{500};

}  // namespace

bool gh_available() {
  std::expected<Child, std::error_code> gh =
      spawn_program("gh", {"--version"}, StdinMode::NullDevice);
  if (!gh) return false;
  sleep_for(GH_WAIT);
  WaitResult look = try_wait(**gh);
  if (look.state == WaitResult::State::Exited) return look.exit_code == 0;
  terminate(**gh);
  wait_for_exit(**gh);
  return false;
}

}  // namespace qel
