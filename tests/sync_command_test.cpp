// `qel sync` as people and scripts run it: the built binary in child
// processes against a qel home in a temporary directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json_schema.h"
#include "qel/clock.h"
#include "qel/json.h"
#include "qel/settings.h"
#include "qel/sync_offer.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::ordered_json;
using test::read_all;
using test::write_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The other features' members around the record, which every change keeps.
const std::string OTHERS = R"({"theme":"dark","sync":null,"hooks":{"PostToolUse":[1,2]}})";

// Runs the command in a child process and inspects its exit status, its output and the settings
// file. Helpers such as load_sync_settings run in the test process and find the same file, because
// both sides read QEL_HOME.
class SyncCommand : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home().string()); }
  // A subdirectory that the fixture does not create, so a test can start from a home that does not
  // exist and see whether a command makes one.
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path file() const { return home() / "settings.json"; }
  test::ProcessResult qel(std::vector<std::string> args) {
    // Puts the binary and "sync" in front, so qel({"status"}) runs with the arguments sync and
    // status, and an empty list runs sync with no command.
    args.insert(args.begin(), {QEL_CLI, "sync"});
    return test::run_process(args);
  }
  void store(const SyncSettings& record) {
    // The home has to exist before the file can be written into it, since the fixture only
    // provides its parent.
    fs::create_directories(home());
    write_all(file(), *render_sync_document(OTHERS, record));
  }
  // The document holds `record` among the other members, in their order.
  void expect_stored(const SyncSettings& record, const std::string& what) {
    // Compares the whole text, so a lost neighbour, a changed order or a stray byte fails as well
    // as a wrong record.
    EXPECT_EQ(read_all(file()), *render_sync_document(OTHERS, record)) << what;
  }
  Sandbox tmp_;
};

// A record with every member set, so that a member lost on the way shows.
SyncSettings full_record() {
  SyncSettings r;
  // None of the commands sets this state, so each change of state is visible against it.
  r.state = SyncState::Failing;
  r.remote_url = "git@github.com:me/qel-agent-storage.git";
  r.last_prompted_ts = "2027-01-01T10:00:00Z";
  r.remind_after_ts = "2026-12-31T00:00:00Z";
  r.acked_ts = "2026-01-01T00:00:00Z";
  r.consecutive_failures = 3;
  r.recovered_aborts = 1;
  r.last_failure_ts = "2026-06-01T00:00:00Z";
  r.last_failure_reason = "push refused";
  r.next_retry_after_ts = "2027-01-01T11:00:00Z";
  return r;
}

std::string in_hours(system_clock::time_point t, std::int64_t seconds_ahead) {
  // The offset counts seconds: 12 * 3600 gives the text for twelve hours after t.
  return now_text(t + seconds{seconds_ahead});
}

// The value of the "key  value" line of `key` in `text`.
std::string value_of(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The space after the key keeps a longer key with the same beginning from matching. The value
    // then starts at the first character past the padding, so "offer     due" gives "due" whatever
    // the column width.
    if (!line.starts_with(key + " ")) continue;
    return line.substr(line.find_first_not_of(' ', key.size()));
  }
  // A missing line gives a text that no expected value equals, and it names the key in the failure
  // message.
  return "<no " + key + " line>";
}

struct ChangeCase {
  std::vector<std::string> args;
  std::string line;  // the start of what it prints
  // Applied to a fresh full_record to get the expected record, so each row states only what its
  // command changes and all else must stay.
  std::function<void(SyncSettings&)> change;
  // Negative means that the command stores no new time, and the time checks are skipped.
  std::int64_t remind_after = -1;  // seconds ahead of the run, when it defers
};

TEST_F(SyncCommand, EachChangeStoresItsRecordAndSaysSo) {
  // Durations may be a bare number of seconds or carry a unit: "90" is 90 seconds and "7d" is 7 *
  // 86400 = 604800. The remote is accepted both as a separate argument and after an equals sign.
  const ChangeCase cases[] = {
      {{"decline"},
       "sync declined: the offer will not be made again\n",
       [](SyncSettings& r) { r.state = SyncState::Declined; }},
      {{"remind-later"},
       "sync offer deferred: due again at ",
       [](SyncSettings& r) { r.state = SyncState::RemindLater; },
       12 * 3600},
      {{"remind-later", "--for", "90"},
       "sync offer deferred: due again at ",
       [](SyncSettings& r) { r.state = SyncState::RemindLater; },
       90},
      {{"remind-later", "--for", "7d"},
       "sync offer deferred: due again at ",
       [](SyncSettings& r) { r.state = SyncState::RemindLater; },
       7 * 86400},
      {{"enable", "--remote", "https://github.com/me/qel-agent-storage.git"},
       "sync enabled with remote https://github.com/me/qel-agent-storage.git\n",
       [](SyncSettings& r) {
         r.state = SyncState::Enabled;
         r.remote_url = "https://github.com/me/qel-agent-storage.git";
       }},
      {{"enable", "--remote=ssh://git@example.org/me/r.git"},
       "sync enabled with remote ssh://git@example.org/me/r.git\n",
       [](SyncSettings& r) {
         r.state = SyncState::Enabled;
         r.remote_url = "ssh://git@example.org/me/r.git";
       }},
      {{"reset"},
       "sync record reset: state unset; the offer is due again\n",
       [](SyncSettings& r) { r = SyncSettings{}; }},
  };
  for (const ChangeCase& c : cases) {
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : "");
    store(full_record());
    // The child reads the clock itself, so its exact time cannot be known. Readings before and
    // after the run give the bounds for it.
    const auto before = system_clock::now();
    test::ProcessResult r = qel(c.args);
    const auto after = system_clock::now();
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_THAT(r.out, StartsWith(c.line)) << what;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << what << ": one line";
    SyncSettings expected = full_record();
    c.change(expected);
    if (c.remind_after >= 0) {
      const SyncSettings stored = load_sync_settings();
      ASSERT_TRUE(stored.remind_after_ts) << what;
      const std::string& at = *stored.remind_after_ts;
      // Comparing text works here because these timestamps have a fixed width with the largest
      // unit first, so their alphabetical order is their order in time.
      EXPECT_GE(at, in_hours(before, c.remind_after)) << what;
      EXPECT_LE(at, in_hours(after, c.remind_after)) << what;
      EXPECT_EQ(r.out, c.line + at + "\n") << what;
      // Once checked against the bounds, the stored time is taken over into the expected record,
      // so the comparison of the whole file below can be exact.
      expected.remind_after_ts = at;
    }
    expect_stored(expected, what);
  }
}

TEST_F(SyncCommand, ValuesThatCannotBeActedOnChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error is the beginning of what is printed; rows that end in a newline pin the whole first
  // line. The row with an escape byte expects a question mark in its place, so that a bad value
  // cannot send control sequences to the terminal.
  const Case cases[] = {
      {{"enable", "--remote", "http://github.com/me/r.git"},
       "qel: not a git remote URL: 'http://github.com/me/r.git' (expected https://HOST/PATH, "
       "ssh://HOST/PATH or USER@HOST:PATH)\n"},
      {{"enable", "--remote", "/srv/repo.git"}, "qel: not a git remote URL: '/srv/repo.git'"},
      {{"enable", "--remote", "https://h/\x1b[31mred"},
       "qel: not a git remote URL: 'https://h/?[31mred'"},
      {{"enable", "--remote", ""}, "qel: not a git remote URL: ''"},
      {{"enable"}, "qel: --remote is required (see 'qel sync enable --help')\n"},
      {{"remind-later", "--for", "12 h"},
       "qel: --for: expected a duration such as 30s, 5m, 2h or 7d, got '12 h' (see 'qel sync "
       "remind-later --help')\n"},
      {{"remind-later", "--for", "-1h"}, "qel: --for: expected a duration"},
      {{"remind-later", "--for", "1w"}, "qel: --for: expected a duration"},
      {{}, "qel: a command is required (see 'qel sync --help')\n"},
      {{"bogus"}, "qel: "},
      {{"decline", "reset"}, "qel: "},
      {{"status", "--yaml"}, "qel: "},
  };
  // Stored once for all rows, because no row may change the file; a row that did would also fail
  // the ones after it.
  store(full_record());
  const std::string document = read_all(file());
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    test::ProcessResult r = qel(c.args);
    // Status 2 marks arguments that cannot be acted on, apart from status 1 for a store that
    // fails. Scripts can tell the two apart, and standard output stays empty in both cases.
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_THAT(r.err, StartsWith(c.error)) << what;
    EXPECT_EQ(read_all(file()), document) << what;
  }
}

TEST_F(SyncCommand, AFailedStoreIsStatusOne) {
  fs::create_directories(file() / "inside");  // where the file should be
  // The vector type is spelled out because a nested braced list has no type the loop could deduce.
  // The remote git@h:p has a valid form, so enable gets past the URL check and fails at the store.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"decline"}, {"remind-later"}, {"enable", "--remote", "git@h:p"}, {"reset"}}) {
    test::ProcessResult r = qel(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_THAT(r.err, StartsWith("qel: cannot store the sync record: ")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("settings.json")) << args[0];
  }
}

TEST_F(SyncCommand, StatusOfAFreshHomeCreatesNothing) {
  test::ProcessResult r = qel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Keys are padded to the longest one shown plus two spaces, here "settings", so values start in
  // column 11. Members without a value and counters at zero are left out.
  EXPECT_EQ(r.out,
            "state     unset (no record stored)\n"
            "offer     due (made at the next offer when gh answers)\n"
            "settings  " +
                file().string() + "\n");
  EXPECT_FALSE(fs::exists(home())) << "looking creates no home";

  // The first run must not have created the home, so this one also starts from nothing. The clock
  // readings bound the time that the command reports.
  const auto before = system_clock::now();
  r = qel({"status", "--json"});
  const auto after = system_clock::now();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line";
  const Json said = Json::parse(r.out);
  EXPECT_EQ(said["settings"], file().string());
  EXPECT_EQ(said["stored"], false);
  EXPECT_EQ(said["sync"], Json::parse(*render_sync_document("", SyncSettings{}))["sync"])
      << "all ten members, the defaults";
  // Unlike the text form, the JSON form lists the members that are not set, so its readers find
  // the same ten keys for any record.
  EXPECT_EQ(said["sync"].size(), 10u);
  EXPECT_EQ(said["offer_due"], true);
  EXPECT_GE(said["now"].get<std::string>(), now_text(before));
  EXPECT_LE(said["now"].get<std::string>(), now_text(after));
  // The text and the epoch number must name the same second; two separate clock readings could
  // differ when a second passes between them.
  EXPECT_EQ(said["now"], *json_time(said["now_epoch"].get<std::int64_t>()));
  EXPECT_EQ(said["version"], JSON_VERSION);
  EXPECT_TRUE(test::matches(said, JsonObject::SyncStatus));
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(SyncCommand, StatusShowsTheSetMembersAligned) {
  store(full_record());
  test::ProcessResult r = qel({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The longest key is now "consecutive_failures" with 20 characters, so values start in column 23
  // and the shorter keys get more padding than in a fresh home.
  EXPECT_EQ(r.out,
            "state                 failing\n"
            "remote_url            git@github.com:me/qel-agent-storage.git\n"
            "last_prompted_ts      2027-01-01T10:00:00Z\n"
            "remind_after_ts       2026-12-31T00:00:00Z\n"
            "acked_ts              2026-01-01T00:00:00Z\n"
            "consecutive_failures  3\n"
            "recovered_aborts      1\n"
            "last_failure_ts       2026-06-01T00:00:00Z\n"
            "last_failure_reason   push refused\n"
            "next_retry_after_ts   2027-01-01T11:00:00Z\n"
            "offer                 not made in state failing\n"
            "settings              " +
                file().string() + "\n");

  r = qel({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json said = Json::parse(r.out);
  EXPECT_EQ(said["stored"], true);
  EXPECT_EQ(said["sync"], Json::parse(read_all(file()))["sync"]) << "as stored";
  // The stored reminder time has long passed, yet the offer is not due: in this state the time is
  // not what decides.
  EXPECT_EQ(said["offer_due"], false);
}

TEST_F(SyncCommand, StatusSaysWhenTheOfferIsDue) {
  struct Case {
    SyncState state;
    std::optional<std::string> remind_after;
    std::string offer;
    bool due;
  };
  // A deferral without a time is due, as is one whose time has passed. The years 2000 and 9999
  // keep the rows independent of the day the test runs. In the declined and enabled states the
  // offer is not made at all.
  const Case cases[] = {
      {SyncState::Unset, std::nullopt, "due (made at the next offer when gh answers)", true},
      {SyncState::RemindLater, std::nullopt, "due (made at the next offer when gh answers)", true},
      {SyncState::RemindLater, "2000-01-01T00:00:00Z",
       "due (made at the next offer when gh answers)", true},
      {SyncState::RemindLater, "9999-12-31T23:59:59Z", "not before 9999-12-31T23:59:59Z", false},
      {SyncState::Declined, std::nullopt, "not made in state declined", false},
      {SyncState::Enabled, std::nullopt, "not made in state enabled", false},
  };
  for (const Case& c : cases) {
    SyncSettings record;
    record.state = c.state;
    record.remind_after_ts = c.remind_after;
    store(record);
    const std::string what(sync_state_name(c.state));
    test::ProcessResult r = qel({"status"});
    // Looks the line up by key, because the padding differs between rows that show a reminder time
    // and rows that do not.
    EXPECT_EQ(value_of(r.out, "offer"), c.offer) << what << "\n" << r.out;
    EXPECT_EQ(Json::parse(qel({"status", "--json"}).out)["offer_due"], c.due) << what;
  }
}

TEST_F(SyncCommand, StatusOfARecordThatDoesNotReadShowsTheDefaults) {
  fs::create_directories(home());
  // State names are matched with their case, so "Enabled" is not "enabled". The record as a whole
  // then counts as not stored, and status shows the defaults instead of failing, even though a
  // sync member is present.
  write_all(file(), R"({"sync":{"state":"Enabled"},"theme":"dark"})");
  test::ProcessResult r = qel({"status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json said = Json::parse(r.out);
  EXPECT_EQ(said["stored"], false);
  EXPECT_EQ(said["sync"]["state"], "unset");
  EXPECT_EQ(said["offer_due"], true);
  EXPECT_THAT(qel({"status"}).out, StartsWith("state     unset (no record stored)\n"));
}

TEST_F(SyncCommand, ADeclineThenResetRoundTripThroughStatus) {
  // Starts without a home, so decline has to create both the directory and the file.
  ASSERT_EQ(qel({"decline"}).exit_code, 0);
  EXPECT_THAT(qel({"status"}).out, StartsWith("state     declined\noffer     not made"));
  ASSERT_EQ(qel({"reset"}).exit_code, 0);
  // Reset writes a record of defaults instead of removing it, so status now reports it as stored,
  // unlike in a fresh home with the same values.
  EXPECT_EQ(Json::parse(qel({"status", "--json"}).out)["stored"], true);
  EXPECT_EQ(read_all(file()), *render_sync_document("", SyncSettings{}));
}

// Reset discards the remote as well as the state, so its help text has to say so, and also that
// the file itself remains.
TEST_F(SyncCommand, HelpSaysWhatResetClears) {
  test::ProcessResult r = qel({"reset", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("remote_url"));
  EXPECT_THAT(r.out, HasSubstr("settings.json stays"));
  r = qel({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The list has to grow with the commands: one missing from the general help is noticed only if
  // it is named here.
  for (const char* command : {"status", "decline", "remind-later", "enable", "reset"})
    EXPECT_THAT(r.out, HasSubstr(command));
}

}  // namespace
}  // namespace qel
