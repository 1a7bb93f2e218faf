/* The durable floors for receiving frames: the counting receiver of
 * bare_receiver.c that also stores, once per turn of poll(), every frame
 * the turn completed before it reads on.
 *   file:   appends the payloads to a file, then one fdatasync;
 *   sqlite: inserts them into a WAL database in one transaction.
 * usage: qel_durable_receiver file|sqlite PATH FRAMES BACKLOG
 * Prints "listening on 127.0.0.1:<port>" on standard error, then, once it
 * has stored FRAMES frames, that count on standard output, and exits. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A single-threaded poll() loop accepts peers, reads at most one buffer from each ready one and
   cuts the bytes into length-prefixed payloads. Each whole payload goes through keep() into a
   queue, and store_turn() makes the queue durable in one step, frees it and empties it before the
   loop polls again. A non-negative file_fd selects the file, otherwise the prepared insert is
   used, so main() must set up one of them first. A payload belongs to its peer, then to the queue,
   until store_turn() frees it. */
enum { MAX_PEERS = 1024 };

/* Parse state of one connection, kept across turns because a read may end anywhere in a frame,
   even inside its length. */
struct peer {
  int fd;
  unsigned char head[4];
  size_t have;   /* bytes of the length field */
  char* payload; /* once the length field is whole */
  size_t length, got;
};

static int file_fd = -1;
static sqlite3* db;
static sqlite3_stmt* insert;

/* The payloads completed in this turn. */
static char** done;
/* Parallel to done: index i describes the same payload in both, and done_room is the capacity of
   each. */
static size_t* done_length;
static size_t done_count, done_room;

/* Takes ownership of payload. Capacity goes 256, 512, 1024, and is kept between turns. */
static void keep(char* payload, size_t length) {
  if (done_count == done_room) {
    done_room = done_room ? 2 * done_room : 256;
    done = realloc(done, done_room * sizeof *done);
    done_length = realloc(done_length, done_room * sizeof *done_length);
  }
  done[done_count] = payload;
  done_length[done_count++] = length;
}

/* Returns 0 with the queue empty, or -1 at the first failure. A turn without frames costs no flush
   or transaction. */
static int store_turn(void) {
  if (done_count == 0) return 0;
  if (file_fd >= 0) {
    for (size_t i = 0; i < done_count; ++i) {
      /* Records keep the wire layout: 5 bytes of payload become 00 00 00 05 and those 5 bytes. */
      uint32_t n = htonl((uint32_t)done_length[i]);
      if (write(file_fd, &n, 4) != 4 ||
          write(file_fd, done[i], done_length[i]) != (ssize_t)done_length[i])
        return -1;
    }
    if (fdatasync(file_fd) != 0) return -1;
  } else {
    /* IMMEDIATE takes the write lock here, not at the first insert. */
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", 0, 0, 0) != SQLITE_OK) return -1;
    for (size_t i = 0; i < done_count; ++i) {
      /* SQLITE_STATIC makes no copy, so the payload must live until the step is over; the frees
         come after COMMIT. */
      sqlite3_bind_text(insert, 1, done[i], (int)done_length[i], SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) return -1;
      /* A stepped statement must be reset before it can be bound again. */
      sqlite3_reset(insert);
    }
    if (sqlite3_exec(db, "COMMIT", 0, 0, 0) != SQLITE_OK) return -1;
  }
  for (size_t i = 0; i < done_count; ++i) free(done[i]);
  done_count = 0;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: qel_durable_receiver file|sqlite PATH FRAMES BACKLOG\n");
    return 2;
  }
  const long want = atol(argv[3]);
  if (strcmp(argv[1], "file") == 0) {
    file_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file_fd < 0) return perror(argv[2]), 1;
  } else if (sqlite3_open(argv[2], &db) != SQLITE_OK ||
             sqlite3_exec(db,
                          "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS messages "
                          "(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL)",
                          0, 0, 0) != SQLITE_OK ||
             sqlite3_prepare_v2(db, "INSERT INTO messages (body) VALUES (?1)", -1, &insert, 0) !=
                 SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", argv[2], sqlite3_errmsg(db));
    return 1;
  }
  int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  /* The port stays 0, so the kernel picks a free one, which getsockname() reads back. */
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (server < 0 || bind(server, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(server, atoi(argv[4])) != 0 ||
      getsockname(server, (struct sockaddr*)&addr, &len) != 0) {
    perror("qel_durable_receiver");
    return 1;
  }
  fprintf(stderr, "listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  static struct peer peers[MAX_PEERS];
  static struct pollfd fds[MAX_PEERS + 1];
  size_t count = 0;
  long stored = 0;
  static char buf[65536];
  while (stored < want) {
    fds[0].fd = server;
    fds[0].events = POLLIN;
    for (size_t i = 0; i < count; ++i) {
      fds[i + 1].fd = peers[i].fd;
      fds[i + 1].events = POLLIN;
      fds[i + 1].revents = 0;
    }
    if (poll(fds, count + 1, 1000) < 0) continue;
    /* Accept everything waiting first, as the receiver does. */
    while (fds[0].revents && count < MAX_PEERS) {
      int fd = accept4(server, NULL, NULL, SOCK_NONBLOCK);
      if (fd < 0) break;
      memset(&peers[count], 0, sizeof peers[count]);
      peers[count].fd = fd;
      fds[count + 1].fd = fd;
      /* Marked ready by hand, so its first read is tried in this turn. */
      fds[count + 1].revents = POLLIN;
      ++count;
    }
    for (size_t i = 0; i < count; ++i) {
      if (!fds[i + 1].revents) continue;
      ssize_t n = read(peers[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue; /* a new connection, nothing yet */
      if (n <= 0) {
        close(peers[i].fd);
        free(peers[i].payload);
        /* Only marked here: removing it now would break the pairing of peers[i] with fds[i + 1]. */
        peers[i].fd = -1;
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        struct peer* p = &peers[i];
        if (p->have < 4) {
          p->head[p->have++] = (unsigned char)buf[at++];
          if (p->have == 4) {
            /* Big-endian: 00 00 01 2C gives 300. */
            p->length = (size_t)p->head[0] << 24 | p->head[1] << 16 | p->head[2] << 8 | p->head[3];
            p->payload = malloc(p->length ? p->length : 1);
            p->got = 0;
          }
        }
        /* Not an else: an empty frame completes in the pass that reads its last length byte. */
        if (p->have == 4) {
          /* With length 300, got 100 and 500 bytes left, take is 200; the other 300 begin the next
             frame. */
          size_t take =
              (size_t)(n - at) < p->length - p->got ? (size_t)(n - at) : p->length - p->got;
          memcpy(p->payload + p->got, buf + at, take);
          at += take;
          p->got += take;
          if (p->got == p->length) {
            keep(p->payload, p->length);
            /* The queue owns it now; closing this peer must not free it again. */
            p->payload = NULL;
            p->have = 0;
          }
        }
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
      if (peers[i].fd >= 0) peers[kept++] = peers[i];
    count = kept;
    /* Read first, since store_turn() zeroes done_count. */
    const long turn = (long)done_count;
    if (store_turn() != 0) {
      perror("qel_durable_receiver: store");
      return 1;
    }
    /* Turns count whole: 90 stored plus a turn of 20 ends a run of 100 at 110. */
    stored += turn;
  }
  printf("%ld\n", stored);
  return 0;
}
