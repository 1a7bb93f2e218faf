/* The floor for receiving frames: a loopback server in plain C that reads
 * every connection with poll() and only counts the frames it sees, storing
 * nothing. Prints "listening on 127.0.0.1:<port>" on standard error, then,
 * once it has counted the number of frames given as its argument, that
 * count on standard output, and exits. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_PEERS = 1024 };

struct peer {
  int fd;
  unsigned char head[4];
  size_t have;   /* bytes of the length field */
  uint64_t left; /* payload bytes still to come */
};

int main(int argc, char** argv) {
  long want = argc > 1 ? atol(argv[1]) : 0;
  int server = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (server < 0 || bind(server, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(server, SOMAXCONN) != 0 || getsockname(server, (struct sockaddr*)&addr, &len) != 0) {
    perror("bare_receiver");
    return 1;
  }
  fprintf(stderr, "listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  static struct peer peers[MAX_PEERS];
  static struct pollfd fds[MAX_PEERS + 1];
  size_t count = 0;
  long frames = 0;
  static char buf[65536];
  while (frames < want) {
    fds[0].fd = server;
    fds[0].events = POLLIN;
    for (size_t i = 0; i < count; ++i) {
      fds[i + 1].fd = peers[i].fd;
      fds[i + 1].events = POLLIN;
      fds[i + 1].revents = 0;
    }
    if (poll(fds, count + 1, 1000) < 0) continue;
    for (size_t i = 0; i < count; ++i) {
      if (!fds[i + 1].revents) continue;
      ssize_t n = read(peers[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(peers[i].fd);
        peers[i].fd = -1;
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        struct peer* p = &peers[i];
        if (p->have < 4) {
          p->head[p->have++] = (unsigned char)buf[at++];
          if (p->have == 4) {
            p->left = (uint64_t)p->head[0] << 24 | p->head[1] << 16 | p->head[2] << 8 | p->head[3];
            if (p->left == 0) ++frames, p->have = 0;
          }
          continue;
        }
        size_t take = (size_t)(n - at) < p->left ? (size_t)(n - at) : p->left;
        at += take;
        p->left -= take;
        if (p->left == 0) ++frames, p->have = 0;
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
      if (peers[i].fd >= 0) peers[kept++] = peers[i];
    count = kept;
    if (fds[0].revents && count < MAX_PEERS) {
      int fd = accept(server, NULL, NULL);
      if (fd >= 0) {
        memset(&peers[count], 0, sizeof peers[count]);
        peers[count++].fd = fd;
      }
    }
  }
  printf("%ld\n", frames);
  return 0;
}
