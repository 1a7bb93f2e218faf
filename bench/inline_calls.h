#ifndef QEL_BENCH_INLINE_CALLS_H_
#define QEL_BENCH_INLINE_CALLS_H_

// The library's work written out against the SQLite C API and POSIX with no
// helper of the library in between: the baselines the library's calls are
// measured against. Every function does what its library counterpart does
// on the path measured, in the same order, and nothing more.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qel::bench {

// The steps of one append, in the order they run.
enum class Step {
  Open,
  JournalMode,
  BusyPragma,
  CreateTable,
  Alters,
  Insert,
  Marker,
  Close,
  Count
};

std::string_view step_name(Step step);

// Durations of the steps of one append.
struct StepTimes {
  std::chrono::nanoseconds of[static_cast<int>(Step::Count)]{};
};

// enqueue_message, inline: stat of the perch directory, open with the
// connection setup, CREATE TABLE, both ALTERs (failing on a current table),
// the INSERT (whose commit checkpoints a WAL of 64 frames or more), the
// .has-messages marker, close. When `times` is given it receives the
// duration of each step. False on any failure.
bool inline_append(const std::string& perch_dir, std::string_view from_id, std::string_view body,
                   StepTimes* times = nullptr);

// lookup_agent_address, inline: open <owlery>/.registry with the connection
// setup, CREATE TABLE, SELECT, close.
std::optional<std::string> inline_lookup_address(const std::string& owlery, std::string_view id);

// deliver_message to an owl that has no registry row: the home from
// QEL_HOME (created when missing), the owlery, the registry lookup, then the
// append into <owlery>/<target>. False on any failure or when a row exists.
bool inline_spool_delivery(std::string_view target, std::string_view from_id,
                           std::string_view body);

// deliver_message to an owl whose row holds a listening IPv4 address: the
// home and the owlery, the registry lookup, a connect bounded by 2 seconds,
// one frame sent whole, close. False on any failure.
bool inline_live_delivery(std::string_view target, std::string_view from_id, std::string_view body);

}  // namespace qel::bench

#endif  // QEL_BENCH_INLINE_CALLS_H_
