#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::expected<void, std::error_code> create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  std::error_code ignored;
  if (ec && !fs::is_directory(path, ignored)) return std::unexpected(ec);
  return {};  // also when someone else made it meanwhile
}

std::expected<fs::path, std::error_code> replacement_target(const fs::path& path) {
  // Replace what a link points to, not the link itself.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return target;
}

}  // namespace qel
