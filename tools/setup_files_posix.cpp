/*
 * Finds the running program and the user's home on Linux, and resolves, creates and replaces
 * configuration files there. A caller passes a path through own_entry first and hands the result
 * to replace_private_file, because a rename over a symbolic link would replace the link and leave
 * its target untouched. No state is kept between calls; failures come back as values, an error
 * code or, from own_entry, a sentence to show the user.
 */
#include "setup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qel {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Linux's own chain limit.
constexpr int MAX_LINKS = 40;

}  // namespace

std::expected<fs::path, std::error_code> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return self;
}

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> user_home_dir() { return env_path("HOME"); }

// Walks the chain one link at a time with lstat, which looks at the entry itself, so the owner of
// every link is checked before it is followed. A path missing at the first step is returned as a
// file yet to be created; once a link has been followed, a missing end is refused.
std::expected<fs::path, std::string> own_entry(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT && links == 0) return at;
      return std::unexpected(path.string() + " is a symbolic link to " + at.string() +
                             ", which is missing: not followed");
    }
    if (st.st_uid != ::geteuid()) {
      const std::string what = std::string(S_ISLNK(st.st_mode) ? "a symbolic link " : "") +
                               "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
      if (links == 0)
        return std::unexpected(path.string() + " is " + what +
                               (S_ISLNK(st.st_mode) ? ": not followed" : ": left alone"));
      return std::unexpected(path.string() + " leads to " + at.string() + ", " + what +
                             ": not followed");
    }
    if (!S_ISLNK(st.st_mode)) return at;
    // The count is of links already followed, so a chain of 40 still resolves and a 41st link, or
    // a loop, ends here.
    if (links == MAX_LINKS)
      return std::unexpected(path.string() + ": too many levels of symbolic links");
    std::error_code ec;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(path.string() + ": " + ec.message());
    // A relative target counts from the link's own directory, not the working directory: /a/b/c
    // pointing to ../d becomes /a/b/../d.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

std::expected<void, std::error_code> replace_private_file(const fs::path& path,
                                                          std::string_view bytes) {
  struct stat old {};
  // Only a regular file passes on its permission bits; with nothing there the new file stays at
  // 0600.
  const bool had_old = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path temp = path;
  // A name in the same directory keeps the rename within one file system, and the process id
  // separates two runs at once.
  temp += ".qel-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code failed;
  if (had_old && ::fchmod(fd, old.st_mode & 07777) != 0) failed = last_error();
  for (std::string_view rest = bytes; !failed && !rest.empty();) {
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the loop comes back with the
    // remaining 5904.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      failed = last_error();
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A rename that reaches the disk before the data would leave an empty
  // configuration after a crash.
  if (!failed && ::fsync(fd) != 0) failed = last_error();
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && !failed) failed = last_error();
  if (!failed && ::rename(temp.c_str(), path.c_str()) != 0) failed = last_error();
  if (failed) {
    ::unlink(temp.c_str());
    return std::unexpected(failed);
  }
  return {};
}

std::expected<void, std::error_code> make_config_dir(const fs::path& path) {
  // 0700 under any umask: a umask only takes bits away.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(last_error());
}

}  // namespace qel
