/* The floor of a durable append without a database: writes BODY to a new
 * file in DIR, flushes it, renames it into place and flushes the directory,
 * so that the file survives a power loss under its final name.
 *   durable_floor DIR BODY */

#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: durable_floor DIR BODY\n");
    return 2;
  }
  const char* dir = argv[1];
  const char* body = argv[2];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char temporary[4096], final_name[4096];
  snprintf(temporary, sizeof temporary, "%s/.message-%ld", dir, (long)getpid());
  snprintf(final_name, sizeof final_name, "%s/message-%ld-%ld.%09ld", dir, (long)getpid(),
           (long)now.tv_sec, now.tv_nsec);

  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open");
  for (size_t done = 0, size = strlen(body); done < size;) {
    ssize_t n = write(fd, body + done, size - done);
    if (n < 0) return fail("write");
    done += (size_t)n;
  }
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) return fail("close");
  if (rename(temporary, final_name) != 0) return fail("rename");
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("open directory");
  if (fsync(dir_fd) != 0) return fail("fsync directory");
  return close(dir_fd) == 0 ? 0 : fail("close directory");
}
