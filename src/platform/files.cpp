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
  if (ec && !fs::is_directory(path)) return std::unexpected(ec);
  return {};  // also when someone else made it meanwhile
}

std::expected<fs::path, std::error_code> replacement_target(const fs::path& path) {
  // Replace what a link points to, not the link itself, also when that does
  // not exist yet: each link's own target is followed, relative to the
  // link's directory, up to the kernel's usual bound on a chain.
  constexpr int kMaxLinks = 40;
  fs::path target = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return std::unexpected(ec);
    target = target.parent_path() / next;  // an absolute `next` replaces it all
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace qel
