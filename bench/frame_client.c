/* The floor of a live send: connects to a listening agent at 127.0.0.1:PORT
 * and sends one message frame as qel builds it (a 4-byte big-endian length,
 * then "__REPLY_TO__:" FROM, a line feed, BODY and a line feed).
 *   frame_client PORT FROM BODY */

#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: frame_client PORT FROM BODY\n");
    return 2;
  }
  static const char prefix[] = "__REPLY_TO__:";
  const size_t from = strlen(argv[2]), body = strlen(argv[3]);
  const size_t length = sizeof prefix - 1 + from + 1 + body + 1;
  char* frame = malloc(4 + length);
  if (!frame) return 1;
  const uint32_t wire = htonl((uint32_t)length);
  memcpy(frame, &wire, 4);
  char* at = frame + 4;
  memcpy(at, prefix, sizeof prefix - 1);
  at += sizeof prefix - 1;
  memcpy(at, argv[2], from);
  at += from;
  *at++ = '\n';
  memcpy(at, argv[3], body);
  at += body;
  *at = '\n';

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("connect");
    return 1;
  }
  for (size_t done = 0; done < 4 + length;) {
    ssize_t n = send(fd, frame + done, 4 + length - done, MSG_NOSIGNAL);
    if (n < 0) {
      perror("send");
      return 1;
    }
    done += (size_t)n;
  }
  free(frame);
  return close(fd) == 0 ? 0 : 1;
}
