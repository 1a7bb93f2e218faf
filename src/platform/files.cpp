#include "platform/files.h"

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
  std::error_code ignored;
  if (ec && fs::is_directory(path, ignored)) return {};  // made by someone else meanwhile
  return ec;
}

fs::path replacement_target(const fs::path& path, std::error_code* error) {
  // Replace what a link points to, not the link itself.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  return fs::weakly_canonical(path, *error);
}

}  // namespace qel
