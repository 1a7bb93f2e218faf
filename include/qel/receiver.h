#ifndef QEL_RECEIVER_H_
#define QEL_RECEIVER_H_

// Receiving the frames sent to a running agent: a listening TCP socket and
// the loop that serves its connections, storing each frame in the owl's
// spool first in durable mode; and reading an owl's messages as its one
// reader, once or following the spool while receiving.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/error.h"
#include "qel/frame.h"
#include "qel/registry.h"
#include "qel/socket_address.h"
#include "qel/spool.h"

namespace qel {

struct ReceiverSocket;  // the listening socket of a receiver
struct ReceiverCloser {
  void operator()(ReceiverSocket* receiver) const;
};
using Receiver = std::unique_ptr<ReceiverSocket, ReceiverCloser>;

// Binds a listening TCP socket to `address` (port 0 picks a free one).
// On success returns it. On failure the error.
[[nodiscard]] std::expected<Receiver, std::error_code> open_receiver(const SocketAddress& address);

// The bound address as parse_socket_address reads it, for the registry:
// "127.0.0.1:41234" or "[::1]:41234". On failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> receiver_address(
    const ReceiverSocket& receiver);

// What the partial frames of all connections may hold by default: peers
// that announce large frames and send them slowly cannot take more.
inline constexpr std::size_t MAX_PARTIAL_BYTES = std::size_t{256} << 20;

struct ReceiveOptions {
  // Durable mode: each frame is appended to this perch's spool before the
  // host sees it, so that a crash loses only what was not yet stored: the
  // accept queue and the frames read and not yet committed (reading waits
  // while 256 are, past which a turn reads at most 256 KiB more of one
  // connection). The frames that came in while the last commit ran share
  // one transaction, on a connection that the storing thread keeps open
  // (and opens again when the file is replaced); it folds the WAL back into
  // the spool once no frame has come for 100 ms. A frame whose sender had
  // closed before its owner could be told goes to the perch's unverified.db
  // instead (qel/unverified.h), never to the spool or the host; each kept is
  // told to on_notice, at most once a second: "kept N frames whose sender
  // had closed before it could be told; see qel recv --unverified OWL", OWL
  // being the perch's directory name.
  std::optional<std::filesystem::path> durable_perch{};
  // A connection silent this long while it holds part of a frame is closed,
  // and so is one that has sent nothing for this long.
  std::chrono::milliseconds idle_timeout{10000};
  // At most this many connections open: beyond it no connection is taken
  // until one ends, since the kernel holds the senders meanwhile and a
  // connection closed unread would lose the frame in its buffer.
  std::size_t max_connections = 256;
  std::uint32_t max_payload = MAX_RECEIVED_PAYLOAD;
  // The partial frames of all connections together may hold this many
  // bytes; past it the connection with the largest is closed.
  std::size_t partial_budget = MAX_PARTIAL_BYTES;
  // Durable mode: frames shown without an id because appends failed, and
  // still not stored this long after the first failure, end serving.
  std::chrono::milliseconds store_give_up{30000};
};

struct ReceiveHandlers {
  // A whole frame, parsed; `spool_id` is its row in durable mode (absent
  // when it could not be stored, which on_notice has been told). The views
  // live until the call returns. Returns false to stop serving.
  std::function<bool(const FramedMessage& message, std::optional<std::int64_t> spool_id)>
      on_message;
  // Without durable_perch: a whole frame from a connection whose sender
  // had closed before its owner could be told, so that it may be anyone's,
  // for the host to show as such. Absent, such a connection is refused
  // unread, as one whose owner cannot be told. Returns false to stop
  // serving. Optional.
  std::function<bool(const FramedMessage& message)> on_unverified{};
  // What a host may want to report: a refused frame, a partial frame
  // dropped with its connection, a failed append. Called from a thread of
  // its own, through a queue of at most 64 notices, so that a slow reader
  // of the host's output never holds up reading or storing: notices beyond
  // it are dropped and a later one says how many. Optional.
  std::function<void(std::string_view notice)> on_notice{};
  // Asked at least every 250 ms; true stops serving. Optional.
  std::function<bool()> should_stop{};
  // Durable mode, when an append fails: the receiver has closed its
  // listening socket, so that senders spool or fail on their own, and is
  // called with no address; the host unregisters. Once an append succeeds
  // again it listens anew, on the same port when it can, and is called with
  // the address it is bound to; the host registers that, and returns false
  // to stop serving. Optional.
  std::function<bool(std::optional<std::string_view> address)> on_listening{};
  // A stop (should_stop, or a handler that returned false), before the
  // listener closes: the host removes its registration, so that senders
  // turn to the spool while the receiver takes in what it was sent.
  // Optional.
  std::function<void()> on_stopping{};
};

// Serves every connection to the receiver from this thread, frames in the
// order their last byte arrives, until a handler stops it. A connection
// from another account is refused unread, and so is one whose owner cannot
// be told, unless its sender had only closed first (a TIME_WAIT entry, or
// on a loopback listener no socket at all): its frames are kept apart
// (durable mode) or handed to on_unverified. A connection may
// carry any number of frames; a frame longer than max_payload closes it, as
// does idle_timeout without a byte; a partial frame is dropped with its
// connection. Nothing is sent back. In durable mode a second thread
// commits while this one goes on reading, and calls on_message too:
// on_message, should_stop and on_listening are called one at a time, but
// not always from this thread. Once stopped it calls on_stopping, keeps
// listening 200 ms more, then takes what the kernel holds, closes the
// listening socket and reads every connection to its end, for at most 1 s:
// frames read are stored (or handed over without an id) before it returns.
// On success (stopped) returns nothing. On failure the error: ListenFailed
// ("cannot accept connections: ..."), or Unstored with the count of frames
// handed over without an id and not stored within store_give_up of the
// first failure, or before serving stopped ("N received messages were shown
// but not stored: ...").
[[nodiscard]] std::expected<void, AgentError> serve_frames(ReceiverSocket& receiver,
                                                           const ReceiveOptions& options,
                                                           const ReceiveHandlers& handlers);

// Durable mode: returns once on_message has been called for every frame
// whose row was committed before this call. A host that reads the spool on
// another thread and meets a row it was not told of calls this, then looks
// again: had this receiver stored the row, on_message has named it by now.
// Not to be called while holding a lock that on_message takes.
void wait_for_stored_reports(ReceiverSocket& receiver);

// Returns once on_message has been called for every frame that had reached
// the receiver's sockets when this call began (a connection waiting to be
// taken, bytes waiting to be read): stored, or handed over without an id
// when the append failed. A sender counts its frame as sent once the
// kernel holds it, before it is stored; a host that reads the spool on
// another thread calls this first, so that what it reads holds every
// message whose send had returned. It wakes the serving thread through a
// connection of its own to the listener. Not to be called while holding a
// lock that on_message takes.
// On success (caught up) returns true. False at `deadline` (storing is
// slow, or reading waits for it) or once serving has ended.
bool catch_up(ReceiverSocket& receiver, std::chrono::steady_clock::time_point deadline);

// ---------------------------------------------------------------------------
// Registering a running agent

// The owl's registry row while this process listens for it, held in the
// manner of a transaction: claimed on creation, released on destruction,
// and released and claimed again while a receiver cannot store (its
// on_listening). The row names this process's pid and the time of the
// first claim. One thread at a time.
class Registration {
 public:
  // Registers `owl_id` at `address` in the registry of `owlery`.
  // On success returns the guard holding the row. On failure OwlHeld or
  // RegistryFailed (see register_owl), nothing held.
  [[nodiscard]] static std::expected<Registration, AgentError> claim(
      std::string_view owl_id, std::string_view address, const std::filesystem::path& owlery);

  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();  // releases; a failure is not told

  // Registers again, at `address`, after a release (the row held first is
  // released). On success holds the row. On failure as claim.
  [[nodiscard]] std::expected<void, AgentError> claim_again(std::string_view address);

  // Removes the row while it is still ours (the same address and pid),
  // holding none afterwards whatever happens. On success nothing, also when
  // none was held. On failure RegistryFailed ("cannot remove the registry
  // row of OWL: ...").
  [[nodiscard]] std::expected<void, AgentError> release();

  // The address the row names, while one is held.
  const std::optional<std::string>& address() const { return address_; }

 private:
  Registration(std::string_view owl_id, const std::filesystem::path& owlery);

  std::string owl_;
  std::filesystem::path owlery_;
  std::uint32_t pid_ = 0;
  std::string started_;
  std::optional<std::string> address_;
};

// ---------------------------------------------------------------------------
// Reading as the owl's one reader
//
// A reader holds the lock file .reader-lock in the perch (flock on POSIX,
// LockFileEx on Windows; it holds the holder's pid) from its first read to
// its last mark, so that two readers never show one row. A row is marked
// delivered only after `show` has returned true for it, that is once its
// output is written and flushed: delivery is at least once, and only a
// crash can show a message twice.

// How long a reader waits for another to let go of the lock.
inline constexpr std::chrono::milliseconds READER_LOCK_WAIT{5000};

// Shows one message; returns true once its output is written and flushed,
// false when the output failed. `live`: received while following rather
// than found in the spool; a message received but not stored has id 0.
using ShowMessage = std::function<bool(const SpooledMessage& message, bool live)>;

// Shows the pending rows of the perch's spool, oldest first, at most `limit`
// (negative for all), holding the reader lock and waiting up to `lock_wait`
// for it, and marks delivered the rows shown. A perch that does not exist
// holds nothing, and is not created.
// On success returns how many rows were shown. On failure ReaderBusy,
// OutputFailed, or Failed for the spool; the rows shown before it are
// marked (unless the mark is what failed).
[[nodiscard]] std::expected<std::int64_t, AgentError> show_pending(
    const std::filesystem::path& perch_dir, std::int64_t limit, const ShowMessage& show,
    std::chrono::milliseconds lock_wait = READER_LOCK_WAIT);

struct FollowOptions {
  std::filesystem::path owlery;         // whose registry the owl is registered in
  std::string address = "127.0.0.1:0";  // to listen on, numeric; port 0 picks one
  std::int64_t limit = -1;              // follow_owl: at most this many rows in the first pass
  std::chrono::milliseconds lock_wait = READER_LOCK_WAIT;  // follow_owl's for the reader lock
  ReceiveOptions receive{};  // durable_perch is set to the owl's perch
};

// ---------------------------------------------------------------------------
// Following: receiving as the owl while its caller reads the spool
//
// A Follower listens, registers the owl, and serves the receiver on a
// thread of its own, storing each frame in the owl's spool first. It keeps
// the registration in step with the receiver, which stops listening while
// appends fail. Its caller reads the spool in its own way (follow_owl shows
// each row and marks it; qel mcp takes rows when its client asks) and waits
// for arrivals between looks: wait_arrivals, or take_arrivals after
// on_arrival. At a stop the row goes first, then the listener closes, then
// what the kernel had accepted is stored (serve_frames).

// A change of the registration, for the caller to tell on its own thread.
struct ListeningChange {
  std::optional<std::string> address;  // listening and registered there; nullopt: neither
  std::optional<AgentError> failed;    // the claim or release that failed
};

// What the receiver has handed over since the caller last took it.
struct Arrivals {
  std::uint64_t count = 0;               // frames, stored or not
  std::vector<std::int64_t> stored;      // the rows stored for them, ascending
  std::vector<SpooledMessage> unstored;  // frames not stored (id 0): the only copy of each
  std::vector<ListeningChange> listening;
  bool ended = false;  // the receiver has stopped serving
  bool empty() const { return count == 0 && listening.empty() && !ended; }
};

struct FollowerHandlers {
  // The receiver's notices (see ReceiveHandlers::on_notice). Optional.
  std::function<void(std::string_view notice)> on_notice{};
  // Asked at least every 250 ms by the receiver; true begins the stop.
  // Optional.
  std::function<bool()> should_stop{};
  // Something is there to take; called from the receiver's threads, for a
  // caller that waits on events of its own. Optional.
  std::function<void()> on_arrival{};
};

class Follower {
 public:
  // Listens at options.address, registers `owl_id` there, and starts
  // receiving into the spool of `perch_dir`.
  // On success returns the Follower, registered. On failure the error,
  // nothing registered: Failed (an address that is not numeric, or one
  // whose bound address cannot be read), ListenFailed, OwlHeld or
  // RegistryFailed.
  [[nodiscard]] static std::expected<Follower, AgentError> start(
      std::string_view owl_id, const std::filesystem::path& perch_dir, const FollowOptions& options,
      FollowerHandlers handlers);

  Follower(Follower&& other) noexcept;
  Follower& operator=(Follower&& other) noexcept;
  ~Follower();  // stops, if stop was not called

  // Where it listened first.
  const std::string& address() const;

  // What arrived since the last take, at once.
  Arrivals take_arrivals();
  // As take_arrivals, once something has arrived or the receiver has
  // ended, or at `deadline` with nothing.
  Arrivals wait_arrivals(std::chrono::steady_clock::time_point deadline);
  // Returns once every row committed before the call is in the arrivals:
  // a row met in the spool and not among them was not received here.
  void wait_for_stored_reports();
  // Returns once every frame that had reached the receiver when it was
  // called is in the arrivals, stored or not (see qel::catch_up).
  // On success true; false at `deadline` or once the receiver has ended.
  bool catch_up(std::chrono::steady_clock::time_point deadline);

  // Stops receiving (unregistered first, then what the kernel holds is
  // stored) and waits for the receiver; the registration's release, when
  // it fails, is among the arrivals taken after. On success nothing. On
  // failure serve_frames's error.
  [[nodiscard]] std::expected<void, AgentError> stop();

 private:
  struct State;
  explicit Follower(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct FollowHandlers {
  ShowMessage show;
  // Registered, listening at `address`, and about to show the first row.
  // Optional.
  std::function<void(std::string_view address)> on_listening{};
  // What does not end following: a read or mark of the spool that failed
  // (the rows stay pending and are shown again), and the receiver's
  // notices. Optional.
  std::function<void(std::string_view notice)> on_notice{};
  // Asked at least every 250 ms; true stops following. Optional.
  std::function<bool()> should_stop{};
};

struct Followed {
  std::int64_t shown = 0;          // messages shown
  std::int64_t failed_passes = 0;  // reads and marks that failed, each told to on_notice
};

// recv --follow: makes and opens the owl's spool, takes the reader lock,
// starts a Follower, and only then shows the pending rows and, as they
// arrive, the frames received, which the receiver stores in the spool
// first. Shows what the spool holds, not what the receiver hands over, so
// that output never holds up storing; a spool file replaced meanwhile
// (another file, or one whose highest id lies below the last one shown) is
// followed from its start. Ends when should_stop says so or the output
// fails, then removes the owl's registration while it is still ours.
// On success returns what was shown and how many passes failed. On failure
// the error (ReaderBusy, OwlHeld, OutputFailed, Failed, ...): nothing is
// registered when it failed before showing began, and nothing was shown.
[[nodiscard]] std::expected<Followed, AgentError> follow_owl(std::string_view owl_id,
                                                             const std::filesystem::path& perch_dir,
                                                             const FollowOptions& options,
                                                             const FollowHandlers& handlers);

}  // namespace qel

#endif  // QEL_RECEIVER_H_
