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
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code read_file(const fs::path& path, std::string* out) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer, forever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode))
    return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                    : std::errc::invalid_argument);
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

std::error_code write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  if (auto ec = write_all_to(fd.get(), bytes)) return ec;
  return fd.close();
}

std::error_code replace_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::path target = replacement_target(path, &ec);
  if (ec) return ec;
  struct stat old {};
  bool had_old = ::stat(target.c_str(), &old) == 0;

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_pid()) + "-" + std::to_string(counter++);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  auto fail = [&](std::error_code e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (had_old && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_error());
  if (auto e = write_all_to(fd.get(), bytes)) return fail(e);
  if (auto e = fd.close()) return fail(e);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace qel
