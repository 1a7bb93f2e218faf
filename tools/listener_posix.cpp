#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener.h"
#include "platform/sockaddr_posix.h"

namespace qel {

struct Listener {
  int fd = -1;
  // A pipe the signal handler writes to. Its byte is never read, so once a
  // stop signal has arrived every later wait sees it at once.
  int wake_read = -1;
  int wake_write = -1;
};

struct Peer {
  int fd;
};

namespace {

// The handler's only way to the listener; there is one at a time.
volatile sig_atomic_t wake_fd = -1;

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  // The pipe is non-blocking: when it is full, a wake-up is already there.
  if (::write(wake_fd, &byte, 1) < 0) {
  }
  errno = saved;
}

void set_stop_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Waits until `fd` can be read without blocking. Returns false when a stop
// signal came first, or with *error set when polling fails.
bool wait_readable(const Listener& listener, int fd, std::error_code* error) {
  pollfd fds[2] = {{listener.wake_read, POLLIN, 0}, {fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      *error = last_error();
      return false;
    }
  }
  return fds[0].revents == 0;
}

// Linux hands pending network errors of a new connection to accept(); they
// concern that connection only, and the listener goes on.
bool transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

void ListenerCloser::operator()(Listener* listener) const {
  set_stop_handler(SIG_DFL);
  wake_fd = -1;
  for (int fd : {listener->fd, listener->wake_read, listener->wake_write}) {
    if (fd >= 0) ::close(fd);
  }
  delete listener;
}

void PeerCloser::operator()(Peer* peer) const {
  ::close(peer->fd);
  delete peer;
}

ListenerPtr open_listener(const SocketAddress& address, std::error_code* error) {
  ListenerPtr listener(new Listener);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = last_error();
    return nullptr;
  }
  listener->wake_read = wake[0];
  listener->wake_write = wake[1];
  wake_fd = wake[1];
  set_stop_handler(on_stop_signal);
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_storage storage;
  socklen_t len = fill_sockaddr(address, &storage);
  // Non-blocking, so that a connection withdrawn between poll() and
  // accept() cannot leave accept() waiting past a stop signal.
  listener->fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener->fd < 0) {
    *error = last_error();
    return nullptr;
  }
  // A listener restarted on a fixed port must not wait out TIME_WAIT.
  int on = 1;
  ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener->fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0 ||
      ::listen(listener->fd, SOMAXCONN) != 0) {
    *error = last_error();
    return nullptr;
  }
  return listener;
}

std::string listener_address(const Listener& listener) {
  sockaddr_storage storage;
  socklen_t len = sizeof storage;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN];
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

bool stop_requested(const Listener& listener) {
  pollfd wake{listener.wake_read, POLLIN, 0};
  return ::poll(&wake, 1, 0) > 0;
}

PeerPtr accept_peer(Listener& listener, std::error_code* error) {
  while (wait_readable(listener, listener.fd, error)) {
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return PeerPtr(new Peer{fd});
    if (!transient_accept_error(errno)) {
      *error = last_error();
      return nullptr;
    }
  }
  return nullptr;
}

std::ptrdiff_t read_peer(Listener& listener, Peer& peer, char* data, std::size_t size,
                         std::error_code* error) {
  if (!wait_readable(listener, peer.fd, error)) return *error ? -1 : 0;
  while (true) {
    ssize_t n = ::recv(peer.fd, data, size, 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *error = last_error();
      return -1;
    }
  }
}

}  // namespace qel
