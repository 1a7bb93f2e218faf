#include "hook_command.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/hook.h"
#include "qel/owlery.h"
#include "qel/perch_path.h"
#include "qel/receiver.h"
#include "qel/spool.h"
#include "qel/sync_answer.h"
#include "qel/sync_offer.h"
#include "text.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// One write a line, so that the watchdog's line and ours never mix.
void hook_note(std::string_view message) {
  std::fputs(("qel hook: " + displayable(message) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Ends the process, status 0, once HOOK_TIME_LIMIT has passed: a host that
// stops reading, or a wait that outlasts its own bound, never holds up the
// turn. Ending the process lets go of the reader lock, and a row is marked
// only after its answer is written.
struct Watchdog {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread thread{[this] {
    std::unique_lock lock(mutex);
    if (done_changed.wait_for(lock, HOOK_TIME_LIMIT, [this] { return done; })) return;
    hook_note("gave up after " + std::to_string(HOOK_TIME_LIMIT.count()) +
              " s; what was not written stays pending");
    std::_Exit(0);
  }};
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    thread.join();
  }
};

// Standard input up to MAX_HOOK_INPUT bytes; nullopt when there is more.
std::optional<std::string> read_input() {
  std::string text;
  char chunk[65536];
  while (std::size_t n = read_stdin_some(chunk, sizeof chunk)) {
    if (text.size() + n > MAX_HOOK_INPUT) return std::nullopt;
    text.append(chunk, n);
  }
  return text;
}

bool write_line(std::string_view line) {
  const std::string out = std::string(line) + "\n";
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

// At session start: the offer goes to the owl before its spool is read, so
// that this answer carries it. Delivered live, it reaches the spool through
// the receiver, which stores each frame before telling anyone.
void offer_sync(const std::string& owl, const fs::path& perch) {
  const std::int64_t before = last_spool_id(perch).value_or(0);
  const SyncPromptReport report = render_sync_prompt_reporting(owl);
  if (!report.delivery) return;
  if (!*report.delivery) {
    hook_note("the sync offer was not delivered: " + to_string(report.delivery->error()));
    return;
  }
  const Delivered& delivered = **report.delivery;
  if (delivered.route == DeliveryRoute::Live &&
      !wait_for_pending_row(perch, SYNC_PROMPT_FROM_ID, before, HOOK_OFFER_WAIT))
    hook_note("the sync offer went to the receiver at " + delivered.address +
              ", which has not stored it within " + std::to_string(HOOK_OFFER_WAIT.count()) +
              " ms; it is not in this answer");
}

void record_sync_answer(const HookInput& input) {
  const std::optional<SyncChoice> choice =
      sync_choice_from_ask(input.tool_input, input.tool_response);
  if (!choice) return;
  if (auto recorded = record_sync_choice(*choice, std::chrono::system_clock::now()); !recorded)
    hook_note("cannot record the answer to the sync offer: " + to_string(recorded.error()));
}

std::string why_not(const std::string& owl, const AgentError& error) {
  if (error.code == AgentErrorCode::ReaderBusy)
    return owl + " is being read by " +
           (error.holder_pid ? "process " + std::to_string(error.holder_pid)
                             : std::string("another process")) +
           "; nothing taken, its messages stay pending";
  if (error.code == AgentErrorCode::OutputFailed)
    return "cannot write to standard output; nothing taken";
  return error.message;
}

// A usage error in the words of every command, on one line; the hook still
// ends with status 0.
void say_usage(const std::string& what) {
  std::fputs(usage_error(what, "hook").c_str(), stderr);
  std::fflush(stderr);
}

int answer(const HookOptions& o, const CLI::App& hook) {
  if (const std::vector<std::string> extras = hook.remaining(); !extras.empty()) {
    std::string words;
    for (const std::string& w : extras) words += (words.empty() ? "" : " ") + w;
    say_usage("ignoring unexpected argument" + std::string(extras.size() == 1 ? "" : "s") + " '" +
              displayable(words) + "'");
  }
  // A bad --owl is told before the input is read: nothing is taken.
  if (o.owl_given) {
    if (std::string error = owl_id_error(o.owl); !error.empty()) {
      say_usage(error);
      return 0;
    }
  }
  const std::optional<std::string> input_text = read_input();
  if (!input_text) {
    hook_note("the hook input is larger than " + std::to_string(MAX_HOOK_INPUT >> 20) +
              " MiB; nothing taken");
    return 0;
  }
  auto input = parse_hook_input(*input_text);
  if (!input) {
    hook_note("the hook input is " + input.error() + "; nothing taken");
    return 0;
  }
  auto owl = hook_owl_id(o.owl_given ? std::optional(o.owl) : std::nullopt, *input);
  if (!owl) {
    hook_note(owl.error());
    return 0;
  }
  // QEL_OWL's, or one named after the session's directory.
  if (std::string error = owl_id_error(*owl); !error.empty()) {
    say_usage(error);
    return 0;
  }
  std::optional<fs::path> perch = perch_dir_in(owlery_path(), *owl);
  // The spool is read through the perch checked here, never by its path.
  try {
    check_perch_path(*perch);
  } catch (const FatalError& refused) {
    hook_note(std::string(refused.what()) + "; nothing taken");
    return 0;
  }
  if (o.sync_offer && input->event == "SessionStart") offer_sync(*owl, *perch);
  if (input->event == "PostToolUse" && input->tool_name == "AskUserQuestion")
    record_sync_answer(*input);
  auto taken = answer_hook(*perch, *owl, *input, write_line);
  if (!taken) hook_note(why_not(*owl, taken.error()));
  return 0;
}

}  // namespace

CLI::App* add_hook_subcommand(CLI::App& app, HookOptions& options) {
  const std::string limit_s = std::to_string(HOOK_TIME_LIMIT.count());
  const std::string lock_ms = std::to_string(HOOK_LOCK_WAIT.count());
  CLI::App* hook = app.add_subcommand(
      "hook",
      "Answer an agent host's hook (Claude Code, Codex CLI): show the owl's pending messages "
      "to the agent.\n\n"
      "Reads the hook's JSON object from standard input (at most " +
          std::to_string(MAX_HOOK_INPUT >> 20) +
          " MiB) and answers on "
          "standard output. SessionStart, UserPromptSubmit and PostToolUse get "
          "{\"hookSpecificOutput\":{\"hookEventName\":...,\"additionalContext\":TEXT}}; Stop, unless "
          "stop_hook_active, gets {\"decision\":\"block\",\"reason\":TEXT}, so that the agent goes "
          "on with the messages; other events, and an owl with nothing pending, get nothing. TEXT "
          "shows the pending messages oldest first, each framed by a tag that no body holds, within "
          "an answer of " +
          std::to_string(HOOK_ANSWER_BUDGET) +
          " bytes: the rest stay pending, and a last line says how many and how to take them. "
          "Messages are marked delivered only once the answer is written; another reader "
          "holding the owl (qel recv, qel mcp) for " +
          lock_ms +
          " ms means nothing is taken. The owl: --owl, else "
          "QEL_OWL, else the last component of the input's cwd with each byte other than a letter, "
          "digit, '-', '_' or '.' made '-', runs of '-' made one, '-' and '.' taken off both ends, "
          "and the '-' of an ending that would nest it (-w2, -ostrel) or give another kind (-torve, "
          "-kessa) made '_'; \"owl\" when nothing remains. After AskUserQuestion, the user's answer "
          "to the sync offer is recorded. Always exits 0, within " +
          limit_s +
          " s whatever the host does (a run past it ends, taking nothing not yet written); what "
          "went wrong is one line on standard error.");
  hook->add_option("--owl", options.owl, "the owl whose messages to show")
      ->each([&options](const std::string&) { options.owl_given = true; });
  hook->add_flag("--sync-offer", options.sync_offer,
                 "at SessionStart, offer cross-machine context sync first (gh probed, 0.5 s; an "
                 "offer taken live awaited in the spool up to " +
                     std::to_string(HOOK_OFFER_WAIT.count()) +
                     " ms), so that the offer is in the same answer");
  hook->allow_extras();
  return hook;
}

int hook_command(const HookOptions& options, const CLI::App& hook) {
  Watchdog watchdog;
  // A closed standard stream is taken by prepare_console, so that the
  // answer cannot land in the reader lock's file. Unbuffered: a write that
  // fails leaves nothing behind for a later flush.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int status = 0;
  try {
    status = answer(options, hook);
  } catch (const std::exception& e) {
    hook_note(e.what());
  } catch (...) {
    hook_note("unexpected error");
  }
  return status;
}

}  // namespace qel
