#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

}  // namespace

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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failure();
  if (auto written = write_all_to(fd.get(), bytes); !written) return written;
  return fd.close();
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  std::expected<fs::path, std::error_code> resolved = replacement_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  struct stat old {};
  bool had_old = ::stat(target.c_str(), &old) == 0;

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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
