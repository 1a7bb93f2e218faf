/* Preloaded into the qel command by a test (LD_PRELOAD): fsync and
 * fdatasync fail with EIO on the file whose path ends with
 * $QEL_FAIL_SYNC_SUFFIX, as a failing disk would make them; every other
 * call goes to the C library. With $QEL_FAIL_SYNC_WHILE set, they fail
 * only while the file it names exists: a disk that recovers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*sync_call)(int);

static int fails(int fd) {
  const char* suffix = getenv("QEL_FAIL_SYNC_SUFFIX");
  if (!suffix || !*suffix) return 0;
  const char* while_file = getenv("QEL_FAIL_SYNC_WHILE");
  if (while_file && *while_file && access(while_file, F_OK) != 0) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(suffix);
  return (size_t)n >= length && strcmp(path + n - length, suffix) == 0;
}

static int pass_on(const char* name, int fd) {
  void* symbol = dlsym(RTLD_NEXT, name);
  sync_call call;
  memcpy(&call, &symbol, sizeof call);
  return call(fd);
}

int fsync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return pass_on("fsync", fd);
}

int fdatasync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return pass_on("fdatasync", fd);
}
