#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.h"

namespace qel {
namespace fs = std::filesystem;

struct LockedFile {
  int fd = -1;
};

void LockedFileCloser::operator()(LockedFile* file) const {
  ::close(file->fd);  // lets go of the lock
  delete file;
}

namespace {

// The deadline is tested after a failed try, before sleeping: with a wait of 50 ms the tries fall
// at about 0, 20, 40 and 60 ms, and a wait of 0 still gets one.
constexpr std::chrono::milliseconds RETRY{20};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The whole file, read from its start; empty on any failure.
std::string read_all(int fd) {
  std::string bytes;
  char chunk[256];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::string() : bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

void replace_content(int fd, std::string_view content) {
  // A process that takes the lock again and again finds its own content in
  // place: cutting the file to nothing and writing it again would make the
  // file system write it back at each close.
  if (read_all(fd) == content) return;
  if (::ftruncate(fd, 0) != 0) return;
  for (off_t at = 0; !content.empty();) {
    const ssize_t n = ::pwrite(fd, content.data(), content.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    content.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

std::expected<FileLock, std::error_code> lock_file(const fs::path& path, std::string_view content,
                                                   std::chrono::milliseconds wait,
                                                   std::string* holder_content) {
  // Without O_CLOEXEC a program started by this process could inherit the descriptor and keep the
  // lock alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  FileLock lock(new LockedFile{fd});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // flock has no timed wait: a blocking one could not be bounded.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (std::chrono::steady_clock::now() >= deadline) {
      // flock is advisory, so the holder's text is readable despite its lock.
      if (holder_content) *holder_content = read_all(fd);
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::this_thread::sleep_for(RETRY);
  }
  replace_content(fd, content);
  return lock;
}

// stat follows symbolic links, whereas lock_file refuses one at `path`.
std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace qel
