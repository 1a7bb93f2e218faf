#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::unexpected<std::error_code> failure() { return std::unexpected(last_error()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error, which a write may only show here.
  std::expected<void, std::error_code> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return failure();
    return {};
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::expected<void, std::error_code> create_dir_all(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Only a missing parent is made: mkdir tells best what is wrong with one
  // that is there (a file, say).
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && path.has_relative_path() &&
      ::stat(parent.c_str(), &st) != 0 && errno == ENOENT)
    if (auto made = create_dir_all(parent); !made) return made;
  // 0700 under any umask: a umask only takes bits away.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return {};
}

std::expected<std::string, std::error_code> foreign_control(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure();
  const std::string shown = "owner uid " + std::to_string(st.st_uid) + ", group " +
                            std::to_string(st.st_gid) + ", mode " + octal_mode(st.st_mode);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return shown + ": owned by another user";
  if (st.st_mode & S_IWOTH) return shown + ": writable by every user";
  if ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())
    return shown + ": writable by a group that is not the user's own";
  return std::string();
}

std::string how_to_make_private(const fs::path& dir) {
  constexpr const char* ELSEWHERE = "point QEL_HOME at a directory of the user's own";
  // Somebody else's directory, or a shared one such as /tmp (sticky), is
  // theirs to keep as it is: only a private one of one's own is worth closing.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX))
    return std::string(ELSEWHERE);
  return "close it to others (chmod go-w '" + dir.string() + "'), or " + ELSEWHERE;
}

std::expected<void, std::error_code> make_private_dir(const fs::path&) { return {}; }

void ensure_private_file(const fs::path& path) {
  // O_EXCL: an existing file is never opened, since closing it would drop
  // the POSIX locks that SQLite connections of this process hold on it.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0600));
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer, forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure();
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                    : std::errc::invalid_argument));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  // No O_TRUNC: what the open finds is truncated only once it is known to
  // be a regular file. O_NONBLOCK keeps a planted FIFO from holding us.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::ftruncate(fd.get(), 0) != 0) return failure();
  if (auto written = write_all_to(fd.get(), bytes); !written) return written;
  return fd.close();
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes,
                                                  Links links) {
  std::expected<fs::path, std::error_code> resolved =
      links == Links::Follow ? replacement_target(path) : path;
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  struct stat old {};
  bool had_old = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure();
  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(e);
  };
  if (had_old && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_error());
  if (auto written = write_all_to(fd.get(), bytes); !written) return fail(written.error());
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace qel
