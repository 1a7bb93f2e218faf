#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> replacement_target(const fs::path& path) {
  // Replace what a link points to, not the link itself. The links are
  // followed one by one: a canonical form would stop at a link whose file
  // does not exist yet and so replace the link.
  constexpr int MAX_LINKS = 40;
  fs::path target = path;
  for (int links = 0;; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) break;
    if (links == MAX_LINKS)
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return std::unexpected(ec);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  if (target == path) return path;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) return std::unexpected(ec);
  return resolved;
}

}  // namespace qel
