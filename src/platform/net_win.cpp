#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace qel {

struct TcpSocket {
  SOCKET s = INVALID_SOCKET;
};

void TcpCloser::operator()(TcpSocket* socket) const {
  ::closesocket(socket->s);
  delete socket;
}

namespace {

// Winsock's codes with the system's messages, comparable with std::errc
// where POSIX has the same failure (the C++ library maps none of them).
class WinsockCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "winsock"; }
  std::string message(int code) const override { return std::system_category().message(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case WSAEINTR: return std::errc::interrupted;
      case WSAETIMEDOUT: return std::errc::timed_out;
      case WSAECONNREFUSED: return std::errc::connection_refused;
      case WSAECONNRESET: return std::errc::connection_reset;
      case WSAECONNABORTED: return std::errc::connection_aborted;
      case WSAESHUTDOWN: return std::errc::broken_pipe;  // send after the end, EPIPE on POSIX
      case WSAENOTCONN: return std::errc::not_connected;
      case WSAENETUNREACH: return std::errc::network_unreachable;
      case WSAEHOSTUNREACH: return std::errc::host_unreachable;
      case WSAEADDRNOTAVAIL: return std::errc::address_not_available;
      case WSAEAFNOSUPPORT: return std::errc::address_family_not_supported;
      default: return {code, *this};
    }
  }
};

std::unexpected<std::error_code> wsa_error(int code) {
  static const WinsockCategory category;
  return std::unexpected(std::error_code(code, category));
}

// Winsock is started once for the process and left running until it exits.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

bool set_non_blocking(SOCKET s) {
  u_long non_blocking = 1;
  return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

// Fills *storage with `address` and returns the length the calls expect.
int fill_sockaddr(const SocketAddress& address, sockaddr_storage* storage) {
  *storage = {};
  if (address.is_v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.ip.data(), 16);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  std::memcpy(&sa->sin_addr, address.ip.data(), 4);
  return sizeof *sa;
}

// A socket of `family` that no child process inherits.
std::expected<SOCKET, std::error_code> new_socket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsa_error(::WSAGetLastError());
  return s;
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  auto ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
  return {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
}

}  // namespace

std::expected<TcpStream, std::error_code> tcp_connect(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return wsa_error(WSANOTINITIALISED);
  sockaddr_storage storage;
  const int length = fill_sockaddr(address, &storage);
  auto created = new_socket(storage.ss_family);
  if (!created) return std::unexpected(created.error());
  SOCKET s = *created;
  TcpStream stream(new TcpSocket{s});
  // Non-blocking for good: connect and send each bound their own wait.
  if (!set_non_blocking(s)) return wsa_error(::WSAGetLastError());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return wsa_error(code);
    // A connection made shows up in the write set, a refused one in the
    // exception set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv = to_timeval(timeout);
    int ready = ::select(0, nullptr, &writable, &failed, &tv);
    if (ready == 0) return wsa_error(WSAETIMEDOUT);
    if (ready < 0) return wsa_error(::WSAGetLastError());
    int so_error = 0;
    int so_length = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length) != 0)
      so_error = ::WSAGetLastError();
    if (so_error != 0 || !FD_ISSET(s, &writable))
      return wsa_error(so_error != 0 ? so_error : WSAECONNREFUSED);
  }
  return stream;
}

std::expected<std::size_t, std::error_code> tcp_send(TcpSocket& socket,
                                                     std::span<const SendBuffer> buffers,
                                                     std::chrono::milliseconds idle_timeout) {
  // Windows has no SIGPIPE: a peer that has gone away gives WSAECONNRESET
  // or WSAECONNABORTED.
  std::vector<WSABUF> wsa;
  wsa.reserve(buffers.size());
  for (const SendBuffer& b : buffers)
    wsa.push_back(
        {static_cast<ULONG>(std::min<std::size_t>(b.size, ULONG_MAX)), const_cast<char*>(b.data)});
  // A socket may report itself writable only once much of its buffer is
  // free (Wine's do as Linux's do), so a slow reader that frees a little at
  // a time would look stalled: the send is tried again every PROGRESS_CHECK
  // whether or not select saw room, and any byte taken counts as progress.
  constexpr std::chrono::milliseconds PROGRESS_CHECK{100};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + idle_timeout;
  while (true) {
    DWORD sent = 0;
    if (::WSASend(socket.s, wsa.data(), static_cast<DWORD>(wsa.size()), &sent, 0, nullptr,
                  nullptr) == 0)
      return sent;
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return wsa_error(code);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return wsa_error(WSAETIMEDOUT);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(socket.s, &writable);
    timeval tv = to_timeval(std::min(left, PROGRESS_CHECK));
    if (::select(0, nullptr, &writable, nullptr, &tv) < 0) return wsa_error(::WSAGetLastError());
  }
}

// ---------------------------------------------------------------------------
// The server side

struct TcpServerSocket {
  SOCKET s = INVALID_SOCKET;
};

void TcpServerCloser::operator()(TcpServerSocket* socket) const {
  ::closesocket(socket->s);
  delete socket;
}

std::expected<TcpServer, std::error_code> tcp_listen(const SocketAddress& address, int backlog) {
  if (!winsock_ready()) return wsa_error(WSANOTINITIALISED);
  sockaddr_storage storage;
  const int length = fill_sockaddr(address, &storage);
  auto created = new_socket(storage.ss_family);
  if (!created) return std::unexpected(created.error());
  SOCKET s = *created;
  TcpServer server(new TcpServerSocket{s});
  // Windows lets SO_REUSEADDR take a port another socket listens on, so it
  // is not set: a port in TIME_WAIT can be bound anyway.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (!set_non_blocking(s) || ::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(s, backlog) != 0)
    return wsa_error(::WSAGetLastError());
  return server;
}

std::expected<std::string, std::error_code> tcp_server_address(const TcpServerSocket& server) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(server.s, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return wsa_error(::WSAGetLastError());
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

std::expected<TcpStream, std::error_code> tcp_accept(TcpServerSocket& server) {
  while (true) {
    SOCKET s = ::accept(server.s, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      TcpStream stream(new TcpSocket{s});
      // An accepted socket inherits the listener's non-blocking mode; the
      // handle is not inheritable either, like the listener's.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      if (!set_non_blocking(s)) return wsa_error(::WSAGetLastError());
      return stream;
    }
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return TcpStream();
    // A peer that gave up before it was taken concerns that peer only.
    if (code != WSAECONNRESET && code != WSAEINTR) return wsa_error(code);
  }
}

std::expected<std::optional<std::size_t>, std::error_code> tcp_receive(TcpSocket& socket,
                                                                       char* data,
                                                                       std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = ::recv(socket.s, data, chunk, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return std::nullopt;
  return wsa_error(code);
}

std::expected<bool, std::error_code> tcp_wait_readable(TcpServerSocket* server,
                                                       std::span<TcpSocket* const> streams,
                                                       std::span<bool> ready,
                                                       std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(streams.size() + 1);
  // WSAPoll takes no placeholder entries, and no empty set.
  if (server) fds.push_back({server->s, POLLRDNORM, 0});
  const std::size_t first = fds.size();
  for (TcpSocket* s : streams) fds.push_back({s->s, POLLRDNORM, 0});
  const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
  if (fds.empty()) {
    ::Sleep(static_cast<DWORD>(ms));
    return false;
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms) == SOCKET_ERROR)
    return wsa_error(::WSAGetLastError());
  // A closed or reset connection shows as POLLHUP or POLLERR, which the
  // next receive reports.
  for (std::size_t i = 0; i < streams.size(); ++i) ready[i] = fds[first + i].revents != 0;
  return server && fds[0].revents != 0;
}

// ---------------------------------------------------------------------------
// Who owns the other end

namespace {

std::unexpected<std::error_code> system_error(DWORD code) {
  return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
}

// The TCP table of `family` with the owning pid of each row: all of it, or
// its listeners alone.
std::expected<std::vector<char>, std::error_code> tcp_table(
    ULONG family, TCP_TABLE_CLASS rows = TCP_TABLE_OWNER_PID_ALL) {
  std::vector<char> table(16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    DWORD rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, rows, 0);
    if (rc == NO_ERROR) return table;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return system_error(rc);
    table.resize(size + 4096);  // it may grow before the next call
  }
  return system_error(ERROR_INSUFFICIENT_BUFFER);
}

// The pid that owns the socket whose own address is `self` and whose peer's
// is `peer`. A TIME_WAIT row has no owner. Windows gives every other row
// one; Wine gives none at all (pid 0 everywhere).
std::expected<DWORD, std::error_code> owner_of_row(DWORD state, DWORD pid) {
  if (state == MIB_TCP_STATE_TIME_WAIT)
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (pid == 0) return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  return pid;
}

std::expected<DWORD, std::error_code> owning_pid(const sockaddr_storage& self,
                                                 const sockaddr_storage& peer) {
  auto table = tcp_table(self.ss_family);
  if (!table) return std::unexpected(table.error());
  if (self.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = rows->table[i];
      if (static_cast<u_short>(r.dwLocalPort) == s.sin6_port &&
          static_cast<u_short>(r.dwRemotePort) == p.sin6_port &&
          std::memcmp(r.ucLocalAddr, &s.sin6_addr, 16) == 0 &&
          std::memcmp(r.ucRemoteAddr, &p.sin6_addr, 16) == 0)
        return owner_of_row(r.dwState, r.dwOwningPid);
    }
  } else {
    const auto& s = reinterpret_cast<const sockaddr_in&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = rows->table[i];
      if (static_cast<u_short>(r.dwLocalPort) == s.sin_port &&
          static_cast<u_short>(r.dwRemotePort) == p.sin_port &&
          r.dwLocalAddr == s.sin_addr.s_addr && r.dwRemoteAddr == p.sin_addr.s_addr)
        return owner_of_row(r.dwState, r.dwOwningPid);
    }
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// The pid that owns the listener a connection to `reached` gets: the one
// bound to that very address, else one bound to every address on its port.
std::expected<DWORD, std::error_code> listening_pid(const sockaddr_storage& reached) {
  auto table = tcp_table(reached.ss_family, TCP_TABLE_OWNER_PID_LISTENER);
  if (!table) return std::unexpected(table.error());
  std::optional<DWORD> any_address;
  auto consider = [&](bool port_matches, bool exact, bool wildcard,
                      DWORD pid) -> std::optional<DWORD> {
    if (!port_matches) return std::nullopt;
    if (exact) return pid;
    if (wildcard && !any_address) any_address = pid;
    return std::nullopt;
  };
  if (reached.ss_family == AF_INET6) {
    const auto& r = reinterpret_cast<const sockaddr_in6&>(reached);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    static const in6_addr any = IN6ADDR_ANY_INIT;
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (auto pid = consider(static_cast<u_short>(row.dwLocalPort) == r.sin6_port,
                              std::memcmp(row.ucLocalAddr, &r.sin6_addr, 16) == 0,
                              std::memcmp(row.ucLocalAddr, &any, 16) == 0, row.dwOwningPid))
        return *pid;
    }
  } else {
    const auto& r = reinterpret_cast<const sockaddr_in&>(reached);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (auto pid = consider(static_cast<u_short>(row.dwLocalPort) == r.sin_port,
                              row.dwLocalAddr == r.sin_addr.s_addr, row.dwLocalAddr == INADDR_ANY,
                              row.dwOwningPid))
        return *pid;
    }
  }
  if (any_address) return *any_address;
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of `process`'s token, or empty when it cannot be read.
std::vector<char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, user.data(), size, &size)) return {};
  return user;
}

PSID sid_of(std::vector<char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Wine's TCP table names no owning process, and asking for one makes it
// search every process for every socket, seconds on a busy machine.
bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The user of process `pid`'s token, as a socket's owner.
SocketOwner owner_of_process(DWORD pid) {
  SocketOwner owner{false, "pid " + std::to_string(pid)};
  // A process of another user is not ours even when we may not open it.
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return owner;
  std::vector<char> theirs = token_user(process.get());
  std::vector<char> ours = token_user(::GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return owner;
  owner.ours = ::EqualSid(sid_of(theirs), sid_of(ours)) != 0;
  LPWSTR text = nullptr;
  if (::ConvertSidToStringSidW(sid_of(theirs), &text)) {
    owner.account.clear();
    for (const wchar_t* c = text; *c; ++c) owner.account += static_cast<char>(*c);  // ASCII
    ::LocalFree(text);
  }
  return owner;
}

}  // namespace

std::expected<SocketOwner, std::error_code> tcp_peer_owner(const TcpSocket& stream) {
  if (under_wine()) return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  sockaddr_storage local{}, remote{};
  int local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(stream.s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(stream.s, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return wsa_error(::WSAGetLastError());
  // The other end's own address is our peer's, and its peer is us. A
  // connection still waiting in a listener's queue is the listener's.
  auto pid = owning_pid(remote, local);
  if (!pid) return std::unexpected(pid.error());
  return owner_of_process(*pid);
}

std::expected<bool, std::error_code> tcp_listener_held_by(const TcpSocket& stream,
                                                          std::uint32_t pid) {
  if (under_wine()) return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  sockaddr_storage remote{};
  int remote_len = sizeof remote;
  if (::getpeername(stream.s, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
    return wsa_error(::WSAGetLastError());
  auto owner = listening_pid(remote);
  if (!owner) {
    // A listener gone since the connection was made is held by no one.
    if (owner.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(owner.error());
  }
  if (*owner == 0) return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  return *owner == pid && owner_of_process(*owner).ours;
}

}  // namespace qel
