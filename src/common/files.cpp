/*
 * Asks whether a path resolves, counting a failed status query of whatever cause as absent, and
 * makes directories with missing parents.
 */
#include "common/files.h"

namespace qel {
namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::error_code create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && fs::is_directory(path)) return {};  // made by someone else meanwhile
  return ec;
}

}  // namespace qel
