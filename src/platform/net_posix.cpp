#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/sockaddr_posix.h"

namespace qel {

struct TcpSocket {
  int fd;
};

void TcpCloser::operator()(TcpSocket* socket) const {
  ::close(socket->fd);
  delete socket;
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<std::error_code> failure() { return std::unexpected(last_error()); }

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes. A signal does
// not extend the wait: the remaining time is recomputed from the deadline.
std::expected<void, std::error_code> await_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    if (errno != EINTR) return failure();
  }
}

// Waits for a non-blocking connect to finish.
std::expected<void, std::error_code> await_connect(int fd, std::chrono::milliseconds timeout) {
  if (auto ready = await_ready(fd, POLLOUT, Clock::now() + timeout); !ready) return ready;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return failure();
  if (so_error != 0) return std::unexpected(std::error_code(so_error, std::system_category()));
  return {};
}

// Bytes in the send queue that the peer has not acknowledged yet, or -1.
int queued_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

std::expected<TcpStream, std::error_code> tcp_connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  socklen_t len = fill_sockaddr(address, &storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure();
  TcpStream stream(new TcpSocket{fd});
  // An interrupted non-blocking connect goes on in the background, just
  // like one in progress.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failure();
    if (auto connected = await_connect(fd, timeout); !connected)
      return std::unexpected(connected.error());
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure();
  // A receiver asks who owns this socket only after it has accepted the
  // connection, which may be after we closed it. A closed socket that the
  // kernel turns into a TIME_WAIT entry no longer knows its owner, and it
  // does so at once unless its FIN_WAIT2 may outlast TIME_WAIT. Here it
  // may: it then stays a full socket until the receiver closes its end.
  int linger2 = 120;  // seconds, the kernel's most
  ::setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &linger2, sizeof linger2);
  return stream;
}

std::expected<std::size_t, std::error_code> tcp_send(TcpSocket& socket,
                                                     std::span<const SendBuffer> buffers,
                                                     std::chrono::milliseconds idle_timeout) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(buffers.size(), IOV_MAX));
  for (const SendBuffer& b : buffers.first(std::min<std::size_t>(buffers.size(), IOV_MAX)))
    iov.push_back({const_cast<char*>(b.data), b.size});
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  // The socket shows as writable only once a third of its send buffer is
  // free, which a slow reader may take far longer than the bound to free.
  // So progress is also the queue shrinking, looked at every 100 ms.
  constexpr std::chrono::milliseconds LOOK{100};
  int queued = queued_bytes(socket.fd);
  auto deadline = Clock::now() + idle_timeout;
  // The descriptor stays blocking for whoever else uses it; this send alone
  // does not wait, poll does.
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
    auto ready = await_ready(socket.fd, POLLOUT, std::min(deadline, now + LOOK));
    if (ready) {
      ssize_t sent = ::sendmsg(socket.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failure();
    } else if (ready.error() != std::errc::timed_out) {
      return std::unexpected(ready.error());
    }
    const int now_queued = queued_bytes(socket.fd);
    if (now_queued >= 0 && now_queued < queued) deadline = Clock::now() + idle_timeout;
    queued = now_queued;
  }
}

// ---------------------------------------------------------------------------
// The server side

struct TcpServerSocket {
  int fd;
};

void TcpServerCloser::operator()(TcpServerSocket* socket) const {
  ::close(socket->fd);
  delete socket;
}

namespace {

// Linux hands pending network errors of a new connection to accept(); they
// concern that connection only, and the server goes on.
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
    case ENETUNREACH: return true;
    default: return false;
  }
}

}  // namespace

std::expected<TcpServer, std::error_code> tcp_listen(const SocketAddress& address, int backlog) {
  sockaddr_storage storage;
  socklen_t len = fill_sockaddr(address, &storage);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure();
  TcpServer server(new TcpServerSocket{fd});
  // A receiver restarted on a fixed port must not wait out TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0 ||
      ::listen(fd, backlog) != 0)
    return failure();
  // The kernel grows the descriptor table of a process as it needs, and in
  // a process of several threads each growth first waits for every CPU to
  // pass through the scheduler: some 30 ms, stalling a receiver in the
  // middle of a burst of connections. It is grown here once, to hold the
  // descriptors a receiver keeps (its connections, and those waiting to be
  // closed), before any is taken; a lower descriptor limit leaves it be.
  if (int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 1023); high >= 0) ::close(high);
  return server;
}

std::expected<std::string, std::error_code> tcp_server_address(const TcpServerSocket& server) {
  sockaddr_storage storage;
  socklen_t len = sizeof storage;
  if (::getsockname(server.fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return failure();
  char text[INET6_ADDRSTRLEN];
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string address = "[";  // built in steps: g++ 12 -O3 warns falsely on "[" + string
    address += text;
    address += "]:";
    address += std::to_string(ntohs(in6->sin6_port));
    return address;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

std::expected<TcpStream, std::error_code> tcp_accept(TcpServerSocket& server) {
  while (true) {
    int fd = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return TcpStream(new TcpSocket{fd});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TcpStream();
    if (!transient_accept_error(errno)) return failure();
  }
}

std::expected<std::optional<std::size_t>, std::error_code> tcp_receive(TcpSocket& socket,
                                                                       char* data,
                                                                       std::size_t size) {
  while (true) {
    ssize_t n = ::recv(socket.fd, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return failure();
  }
}

std::expected<bool, std::error_code> tcp_wait_readable(TcpServerSocket* server,
                                                       std::span<TcpSocket* const> streams,
                                                       std::span<bool> ready,
                                                       std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 1);
  // poll skips a negative descriptor.
  fds.push_back({server ? server->fd : -1, POLLIN, 0});
  for (TcpSocket* s : streams) fds.push_back({s->fd, POLLIN, 0});
  const int ms = static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  if (::poll(fds.data(), fds.size(), ms) < 0) {
    if (errno != EINTR) return failure();
    for (pollfd& p : fds) p.revents = 0;
  }
  for (std::size_t i = 0; i < streams.size(); ++i) ready[i] = fds[i + 1].revents != 0;
  return fds[0].revents != 0;
}

// ---------------------------------------------------------------------------
// Who owns the other end

namespace {

// Kernel TCP states (include/net/tcp_states.h) that the diagnostics report.
constexpr std::uint8_t STATE_ESTABLISHED = 1;
constexpr std::uint8_t STATE_SYN_RECV = 3;
constexpr std::uint8_t STATE_TIME_WAIT = 6;
constexpr std::uint8_t STATE_LISTEN = 10;
constexpr std::uint8_t STATE_NEW_SYN_RECV = 12;
// The timer that only a TIME_WAIT entry runs. Such an entry reports the
// state it came from (FIN_WAIT2, for one), with uid 0.
constexpr std::uint8_t TIMER_TIME_WAIT = 3;

// An address and port as the diagnostics hold them (network byte order).
void put_endpoint(const sockaddr_storage& sa, __be32 (&address)[4], __be16& port) {
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::memcpy(address, &in6->sin6_addr, 16);
    port = in6->sin6_port;
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memcpy(address, &in4->sin_addr, 4);
    port = in4->sin_port;
  }
}

// A receiver asks once per connection, so each thread keeps one socket to
// the kernel's diagnostics. Each question carries its own sequence number,
// so that the late answer to one that timed out is never taken for the
// answer to the next; a socket whose send or receive failed is replaced.
struct DiagSocket {
  int fd = -1;
  std::uint32_t sequence = 0;
  ~DiagSocket() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The one socket whose own address and port are `id.idiag_src`/`sport` and
// whose peer's are `idiag_dst`/`dport` (the peer half zero: the listener
// that a connection to the source would reach). The kernel answers at once;
// each receive is bounded all the same.
std::expected<inet_diag_msg, std::error_code> ask_diag(DiagSocket& diag, int family,
                                                       const inet_diag_sockid& id) {
  auto broken = [&diag] {
    auto failed = failure();
    diag.reset();
    return failed;
  };
  if (diag.fd < 0) {
    diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return broken();
    timeval bound{1, 0};
    ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++diag.sequence;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id = id;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) < 0)
    if (errno != EINTR) return broken();

  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    ssize_t n;
    while ((n = ::recv(diag.fd, buffer, sizeof buffer, 0)) < 0)
      if (errno != EINTR) return broken();
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != query.header.nlmsg_seq) continue;  // a question given up on
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return std::unexpected(
            std::error_code(e->error ? -e->error : EPROTO, std::system_category()));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg found;
        std::memcpy(&found, NLMSG_DATA(h), sizeof found);
        return found;
      }
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
}

// function_not_supported is the one failure that lets a peer through (where
// the system keeps no owners at all, as under Wine): a kernel or a filter
// that refuses the diagnostics with ENOSYS must refuse the peer instead.
std::error_code denied(std::error_code error) {
  return error == std::errc::function_not_supported
             ? std::make_error_code(std::errc::operation_not_permitted)
             : error;
}

std::expected<inet_diag_msg, std::error_code> find_socket(int family, const inet_diag_sockid& id) {
  thread_local DiagSocket diag;
  return ask_diag(diag, family, id);
}

// Whether the kernel's diagnostics give a full socket that has no file (a
// connection waiting in a listener's queue, or one closed while its end
// runs on) the uid it was made with (sk_uid), so that uid 0 there is
// root's; or the uid of the inode it no longer has, which reads 0 for all.
// Told once, by a listener handed to another uid with fchown (which sets
// the uid the kernel keeps as well) and a connection waiting in its queue.
// Only root may hand a socket over, and only to root is a uid 0 ours;
// elsewhere it reads as not kept.
bool kernel_keeps_made_uid() {
  static const bool keeps = [] {
    constexpr uid_t PROBE_UID = 65534;
    if (::geteuid() != 0) return false;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool kept = false;
    sockaddr_storage at{}, from{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&at);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at, from_len = sizeof from;
    if (listener >= 0 && client >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len) == 0 &&
        ::fchown(listener, PROBE_UID, static_cast<gid_t>(-1)) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) == 0 &&
        ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &from_len) == 0) {
      inet_diag_sockid id{};
      put_endpoint(at, id.idiag_src, id.idiag_sport);
      put_endpoint(from, id.idiag_dst, id.idiag_dport);
      auto queued = find_socket(AF_INET, id);
      kept = queued && queued->idiag_inode == 0 && queued->idiag_uid == PROBE_UID;
    }
    if (client >= 0) ::close(client);
    if (listener >= 0) ::close(listener);
    return kept;
  }();
  return keeps;
}

}  // namespace

std::expected<SocketOwner, std::error_code> tcp_peer_owner(const TcpSocket& stream) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(stream.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(stream.fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return failure();
  // The other end's own address is our peer's, and its peer is us.
  inet_diag_sockid id{};
  put_endpoint(remote, id.idiag_src, id.idiag_sport);
  put_endpoint(local, id.idiag_dst, id.idiag_dport);
  auto found = find_socket(remote.ss_family, id);
  if (!found) return std::unexpected(denied(found.error()));
  // The kernel looks a pair up as it demultiplexes a packet: a pair that no
  // socket holds finds the listener on that port instead, whose owner is
  // not the peer's (a peer from another namespace, say, or a crafted one).
  if (found->idiag_state == STATE_LISTEN)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Which uid the kernel gives a socket that has no file (inode 0) depends
  // on the kernel. An entry that is not a full socket, a TIME_WAIT entry or
  // a connection still in its handshake, always gets uid 0. A full socket
  // without a file, either a connection waiting in a listener's queue or
  // one closed while its end runs on (FIN_WAIT1, FIN_WAIT2, CLOSING,
  // LAST_ACK), gets the uid of the inode it no longer has, which reads 0
  // (GLOBAL_ROOT_UID) on kernels whose inet_diag reports sock_i_uid(), as
  // 6.1 does, and the uid it was made with (sk_uid) on those that report
  // that, as 7.3 does. So uid 0 with no inode says nothing of the owner
  // unless the kernel is of the second kind (kernel_keeps_made_uid), and
  // is not taken for root's, which a root receiver would count as its own.
  // No minimum kernel is needed: on the first kind a sender that closed
  // before it was asked about cannot be told, as a TIME_WAIT entry cannot.
  auto no_owner_told = [](const inet_diag_msg& m) {
    return m.idiag_inode == 0 && m.idiag_uid == 0 && !kernel_keeps_made_uid();
  };
  // A connection the listener has not yet made into a socket of its own,
  // or not yet handed to a process, gets the listener's owner when it is.
  if (found->idiag_state == STATE_SYN_RECV || found->idiag_state == STATE_NEW_SYN_RECV ||
      (found->idiag_state == STATE_ESTABLISHED && no_owner_told(*found))) {
    std::memset(id.idiag_dst, 0, sizeof id.idiag_dst);
    id.idiag_dport = 0;
    found = find_socket(remote.ss_family, id);
    if (!found) return std::unexpected(denied(found.error()));
    if (found->idiag_state != STATE_LISTEN)
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (found->idiag_state == STATE_TIME_WAIT || found->idiag_timer == TIMER_TIME_WAIT ||
      no_owner_told(*found))
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  return SocketOwner{found->idiag_uid == ::geteuid(), "uid " + std::to_string(found->idiag_uid)};
}

namespace {

// Whether one of the descriptors of process `pid` is the socket `inode`.
// The kernel names a socket's link "socket:[inode]"; a receiver opens its
// listener early, so the first few links usually settle it.
std::expected<bool, std::error_code> holds_socket(std::uint32_t pid, std::uint32_t inode) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    return failure();
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    auto failed = failure();
    ::close(fd);
    return failed;
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  char link[64];
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // "." and ".."; the rest are numbers
    const ssize_t n = ::readlinkat(fd, entry->d_name, link, sizeof link);
    if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(link, wanted.data(), n) == 0) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

std::expected<bool, std::error_code> tcp_listener_held_by(const TcpSocket& stream,
                                                          std::uint32_t pid) {
  sockaddr_storage remote{};
  socklen_t remote_len = sizeof remote;
  if (::getpeername(stream.fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return failure();
  // The peer half zero: the listener that a connection to it reaches.
  inet_diag_sockid id{};
  put_endpoint(remote, id.idiag_src, id.idiag_sport);
  auto found = find_socket(remote.ss_family, id);
  if (!found && found.error() == std::errc::no_such_file_or_directory) return false;
  if (!found) return std::unexpected(denied(found.error()));
  if (found->idiag_state != STATE_LISTEN || found->idiag_inode == 0 ||
      found->idiag_uid != ::geteuid())
    return false;
  return holds_socket(pid, found->idiag_inode);
}

}  // namespace qel
