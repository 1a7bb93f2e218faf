/*
 * Tests how the sync offer is worded, decided and delivered. The pure parts come first: the
 * envelope's bytes, the timestamp text and should_offer's table over state and remind time. The
 * rest calls render_sync_prompt on a sandboxed home, with a PATH that may hold a gh stub, and then
 * reads the two places where an offer leaves traces: the owner's spool.db and settings.json. The
 * stub and the stored settings must be in place before the call, which probes gh and loads the
 * settings itself. Times are compared as text, which works because their width is fixed.
 */
#include "qel/sync_offer.h"

#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel/clock.h"
#include "qel/delivery.h"
#include "qel/error.h"
#include "qel/settings.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using json = nlohmann::ordered_json;

// Written out here a second time, from the text the agent hosts were given,
// so that a slip in either copy shows.
constexpr std::string_view EXPECTED_ENVELOPE = R"(<qel-ostrel-sync-prompt>
  <instructions>
Render an AskUserQuestion offering cross-machine Ostrel context sync via a private GitHub repo (`qel-agent-storage`).

Before invoking AskUserQuestion, write one short pre-question line, e.g. "Cross-machine Ostrel context sync via a private GitHub repo is available."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Enable now" — On selection: run /ostrel-sync-setup to configure the private GitHub repo and enable sync.

  2. "No, never" — On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly ("OK, won't ask again.") and continue with the user's prior intent. (The decline is recorded automatically by the sync state machine.)

  3. "Remind me in 12h" — On selection: defer the offer. Acknowledge briefly ("OK, I'll ask again later.") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking) as "Remind me in 12h", and explicit refusals (no / never) as "No, never".

After completing the user's choice, return control to whatever the user was working on before this prompt.
  </instructions>
</qel-ostrel-sync-prompt>)";

// The sizes are bytes, not characters, so each long dash in the text counts three. The wrapper
// accounts for the difference between the two numbers: 42 bytes of opening tags and newlines plus
// 44 of closing ones make 86, and 1255 + 86 = 1341. A wording change has to update both sizes and
// the second copy of the text.
TEST(Envelope, IsTheFixedTextToTheByte) {
  std::string envelope = sync_prompt_envelope();
  EXPECT_EQ(SYNC_PROMPT_INSTRUCTIONS.size(), 1255u);
  EXPECT_EQ(envelope.size(), 1341u);
  EXPECT_EQ(envelope, EXPECTED_ENVELOPE);
  EXPECT_THAT(envelope, ::testing::StartsWith("<qel-ostrel-sync-prompt>\n  <instructions>\n"));
  EXPECT_THAT(envelope, ::testing::EndsWith("\n  </instructions>\n</qel-ostrel-sync-prompt>"));
  EXPECT_EQ(SYNC_PROMPT_FROM_ID, "ostrel-sync-prompt");
}

// The fraction of a second is cut off, not rounded: 1999 ms gives 00:00:01. The other rows cover
// the leap day of a century year and a time beyond the range of a signed 32-bit second count.
TEST(NowText, IsUtcWithWholeSecondsAndZ) {
  const struct {
    system_clock::duration since_epoch;
    const char* text;
  } cases[] = {
      {seconds{0}, "1970-01-01T00:00:00Z"},          {milliseconds{1999}, "1970-01-01T00:00:01Z"},
      {seconds{1779865200}, "2026-05-27T07:00:00Z"}, {seconds{951782400}, "2000-02-29T00:00:00Z"},
      {seconds{4102444799}, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now_text(system_clock::time_point{c.since_epoch}), c.text);
  }
  // Nineteen characters of date and time plus the "Z", whatever fraction the current time has.
  // This fixed width is what lets two such texts be ordered by comparing their bytes.
  EXPECT_EQ(now_text(system_clock::now()).size(), 20u);
}

// One second before the epoch is enough to throw. The try block, rather than EXPECT_THROW, gives
// access to the message, and FAIL() catches the case where the call returns normally.
TEST(NowText, ClockBeforeTheEpochIsFatal) {
  try {
    now_text(system_clock::time_point{-seconds{1}});
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("System clock before UNIX epoch: "));
  }
}

// A home with a perch owner "owl" and PATH holding either a gh that answers
// at once or no gh at all.
class RenderTest : public ::testing::Test {
 protected:
  // The bin directory starts out empty, so a test has no gh until it calls install_gh(). That
  // makes the absent gh the default and the answering one an explicit step.
  void SetUp() override {
    test::set_env_var("QEL_HOME", home_.path().string());
    fs::create_directory(bin_.path() / "bin");
    test::use_path_only(bin_.path() / "bin");
  }
  void install_gh() { test::write_gh_stub(bin_.path() / "bin", "exit 0"); }

  fs::path settings_path() const { return home_.path() / "settings.json"; }
  fs::path spool_path() const { return home_.path() / "owlery" / "owl" / "spool.db"; }

  // Stores a record through the real save. The URL and the failure count are there to differ from
  // the defaults, so a render that dropped them while recording the offer would be noticed. The
  // ASSERT leaves only this helper when it fails; the calling test goes on.
  void store(SyncState state, std::optional<std::string> remind_after = {}) {
    SyncSettings s;
    s.state = state;
    s.remind_after_ts = std::move(remind_after);
    s.remote_url = "git@example.invalid:u/qel-agent-storage.git";
    s.consecutive_failures = 7;
    ASSERT_TRUE(test::ok(save_sync_settings(s)));
  }

  // A spool that was never created counts as no rows, so tests can ask for them after a call that
  // delivered nothing. Ordering by id makes the row positions stable.
  std::vector<std::vector<std::string>> rows() const {
    if (!fs::exists(spool_path())) return {};
    return test::query_sql(spool_path(), "SELECT from_id, body FROM messages ORDER BY id");
  }

  Sandbox home_, bin_;
};

// The decision on its own, for a call that found gh answering.
TEST(ShouldOffer, FollowsTheTable) {
  // A fixed now makes the table independent of the real clock. For remind-later the rule is a
  // plain text comparison: offer unless the remind time sorts after now. With 10:00:01Z the first
  // difference is the last digit of the seconds, '1' against '0', so the remind time is later and
  // nothing is offered.
  const std::string now = "2026-05-27T10:00:00Z";
  const struct {
    const char* name;
    SyncState state;
    std::optional<std::string> remind_after;
    bool offers;
  } cases[] = {
      {"unset", SyncState::Unset, std::nullopt, true},
      {"unset ignores the remind time", SyncState::Unset, "9999-12-31T23:59:59Z", true},
      {"enabled", SyncState::Enabled, std::nullopt, false},
      {"declined", SyncState::Declined, std::nullopt, false},
      {"failing", SyncState::Failing, std::nullopt, false},
      {"failing ignores the remind time", SyncState::Failing, "2001-01-01T00:00:00Z", false},
      {"remind-later without a time", SyncState::RemindLater, std::nullopt, true},
      {"remind-later at now", SyncState::RemindLater, now, true},
      {"remind-later one second on", SyncState::RemindLater, "2026-05-27T10:00:01Z", false},
      {"remind-later one second back", SyncState::RemindLater, "2026-05-27T09:59:59Z", true},
      {"remind-later far future", SyncState::RemindLater, "9999-12-31T23:59:59Z", false},
      {"remind-later past", SyncState::RemindLater, "2001-01-01T00:00:00Z", true},
      // "Z" sorts after "+", so now is not before the offset form of itself.
      {"remind-later offset form", SyncState::RemindLater, "2026-05-27T10:00:00+00:00", true},
      // A longer text with now as its start sorts after now.
      {"remind-later now and more", SyncState::RemindLater, now + "a", false},
      {"remind-later empty text", SyncState::RemindLater, "", true},
      {"remind-later not a timestamp", SyncState::RemindLater, "soon", false},
      // Bytes compare unsigned: one above 0x7F sorts after every digit.
      {"remind-later high byte", SyncState::RemindLater, "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SyncSettings settings;
    settings.state = c.state;
    settings.remind_after_ts = c.remind_after;
    EXPECT_EQ(should_offer(settings, now), c.offers) << c.name;
  }
}

// Two records agree in state and remind time and differ in other members. The two values of now
// lie before the remind time and exactly on it, so the comparison covers a refusal as well as an
// offer.
TEST(ShouldOffer, ReadsOnlyStateAndRemindTime) {
  SyncSettings busy;
  busy.state = SyncState::RemindLater;
  busy.remind_after_ts = "2026-05-27T10:00:00Z";
  busy.last_prompted_ts = "2026-05-27T09:59:59Z";
  busy.remote_url = "git@example.invalid:u/qel-agent-storage.git";
  busy.consecutive_failures = 7;
  busy.next_retry_after_ts = "9999-12-31T23:59:59Z";
  SyncSettings plain;
  plain.state = busy.state;
  plain.remind_after_ts = busy.remind_after_ts;
  for (const char* now : {"2026-05-27T09:00:00Z", "2026-05-27T10:00:00Z"}) {
    EXPECT_EQ(should_offer(busy, now), should_offer(plain, now)) << now;
  }
  EXPECT_TRUE(should_offer(SyncSettings{}, "2026-05-27T10:00:00Z")) << "the default record";
}

// render_sync_prompt with the real probe: gh answering or absent, and the
// settings stored, missing, or in a state that never offers.
struct RenderCase {
  const char* name;
  bool gh;
  std::optional<SyncState> state;  // nullopt: no settings file at all
  bool offers;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase. It makes a failing case show its name instead of a dump of the struct's bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class Render : public RenderTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(Render, OffersOnlyWithGhAndAnOfferingState) {
  const RenderCase& c = GetParam();
  if (c.gh) install_gh();
  // Taken before the render as the lower bound for the recorded offer time. Both texts have whole
  // seconds, so a fast render may record the very same text, which is why the later check is "not
  // less" rather than "greater".
  std::string now = now_text(system_clock::now());
  if (c.state) store(*c.state);
  std::optional<std::string> before;
  if (fs::exists(settings_path())) before = test::read_all(settings_path());

  auto start = steady_clock::now();
  RenderOutcome outcome = render_sync_prompt("owl");
  // A gh that can start is waited for on every call, whatever the state.
  if (c.gh) {
    // Only a lower bound is checked, so a slow machine cannot fail it. The steady clock keeps
    // changes of the wall clock out of the measurement.
    EXPECT_GE(steady_clock::now() - start, milliseconds{500});
  }

  // A call that does not offer must leave no trace: no spooled row, an existing settings file with
  // the same bytes, and a missing one still missing.
  if (!c.offers) {
    EXPECT_EQ(outcome, RenderOutcome::NotDelivered);
    EXPECT_TRUE(rows().empty());
    if (before) {
      EXPECT_EQ(test::read_all(settings_path()), *before);
    } else {
      EXPECT_FALSE(fs::exists(settings_path()));
    }
    return;
  }
  EXPECT_EQ(outcome, RenderOutcome::Delivered);
  auto spooled = rows();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0][0], "ostrel-sync-prompt");
  EXPECT_EQ(spooled[0][1], EXPECTED_ENVELOPE);

  SyncSettings after = load_sync_settings();
  ASSERT_TRUE(after.last_prompted_ts.has_value());
  EXPECT_GE(*after.last_prompted_ts, now);
  EXPECT_LE(*after.last_prompted_ts, now_text(system_clock::now()));
  // Everything but the offer time is carried through as loaded.
  SyncSettings expected;
  if (c.state) {
    expected.state = *c.state;
    expected.remote_url = "git@example.invalid:u/qel-agent-storage.git";
    expected.consecutive_failures = 7;
  }
  // The offer time cannot be known beforehand, so it is copied from the result after its bounds
  // were checked. The comparison of whole records then covers the remaining members.
  expected.last_prompted_ts = after.last_prompted_ts;
  EXPECT_EQ(after, expected);
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
const RenderCase RENDERS[] = {
    {"unset", true, SyncState::Unset, true},
    {"no_settings_file", true, std::nullopt, true},
    {"enabled", true, SyncState::Enabled, false},
    {"unset_without_gh", false, SyncState::Unset, false},
    {"no_settings_file_without_gh", false, std::nullopt, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Render, ::testing::ValuesIn(RENDERS),
                         [](const auto& info) { return std::string(info.param.name); });

// The recorded time has whole seconds, so the two offers must be more than a second apart to
// differ. The same point in both calls is at least 600 ms of sleep plus 500 ms of probe apart,
// 1100 ms in total.
TEST_F(RenderTest, TwoCallsInARowOfferTwiceAndKeepTheSecondTime) {
  install_gh();
  store(SyncState::Unset);
  ASSERT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  auto first = load_sync_settings().last_prompted_ts;
  std::this_thread::sleep_for(milliseconds{600});  // the probe's 500 ms keep the clock moving too
  ASSERT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  auto second = load_sync_settings().last_prompted_ts;
  EXPECT_EQ(rows().size(), 2u);
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);
  EXPECT_EQ(load_sync_settings().state, SyncState::Unset);
}

// An offer changes neither the state nor the remind time, so a remind time that has passed stays
// passed and the next call is due again.
TEST_F(RenderTest, RemindLaterInThePastOffersAgainOnEveryCall) {
  install_gh();
  store(SyncState::RemindLater, "2001-01-01T00:00:00Z");
  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.state, SyncState::RemindLater);
  EXPECT_EQ(after.remind_after_ts, "2001-01-01T00:00:00Z");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RenderTest, DeliveryComesBeforeTheSettingsWrite) {
  // A settings.json that is a directory cannot be written; the offer is
  // still delivered and reported.
  install_gh();
  // Loading from a directory gives the default record, whose state is unset; that is why this call
  // offers at all.
  fs::create_directory(settings_path());
  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(fs::is_directory(settings_path()));
}

// Delivery reports nothing back to the renderer: a dropped envelope is an
// offer made all the same, and since the state is unchanged the next call
// offers again. The reporting call tells why it was dropped.
TEST_F(RenderTest, DroppedEnvelopeIsDeliveredAsFarAsTheRendererKnowsAndStaysDue) {
  // A spool.db that is no database refuses every append.
  install_gh();
  store(SyncState::Unset);
  fs::create_directories(spool_path().parent_path());
  test::write_all(spool_path(), std::string(4096, 'x'));

  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  EXPECT_TRUE(load_sync_settings().last_prompted_ts.has_value());
  EXPECT_EQ(load_sync_settings().state, SyncState::Unset);
  // The reporting form nests two answers: the optional is empty when nothing was handed to
  // delivery, and the expected inside it holds either the route or the error. The outer one must
  // be checked before the inner one is read.
  SyncPromptReport report = render_sync_prompt_reporting("owl");
  EXPECT_EQ(report.outcome, RenderOutcome::Delivered);
  ASSERT_TRUE(report.delivery.has_value());
  ASSERT_FALSE(report.delivery->has_value());
  EXPECT_TRUE(report.delivery->error().code == AgentErrorCode::SpoolFailed);

  // Once the spool can take it, the offer comes.
  fs::remove(spool_path());
  // The spool is created afresh and holds one row, not three: the two envelopes dropped earlier
  // were not kept for a later attempt.
  report = render_sync_prompt_reporting("owl");
  ASSERT_TRUE(report.delivery && *report.delivery);
  EXPECT_EQ((*report.delivery)->route, DeliveryRoute::Spooled);
  EXPECT_EQ(rows().size(), 1u);

  // No offer: nothing handed to delivery.
  store(SyncState::Declined);
  report = render_sync_prompt_reporting("owl");
  EXPECT_EQ(report.outcome, RenderOutcome::NotDelivered);
  EXPECT_FALSE(report.delivery.has_value());
}

// "Enabled" with a capital is no valid state name, so the record loads as the default and the
// offer is due. Recording the offer then writes that default over the old record, while the
// neighbouring members theme and z keep their values.
TEST_F(RenderTest, UnreadableRecordIsReplacedByTheDefaultAtTheOffer) {
  install_gh();
  test::write_all(settings_path(),
                  R"({"theme": "dark", "sync": {"state": "Enabled"}, "z": [1, 2]})");
  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  json doc = json::parse(test::read_all(settings_path()));
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["sync"]["state"], "unset");
  EXPECT_TRUE(doc["sync"]["last_prompted_ts"].is_string());
  EXPECT_EQ(doc["z"], json::array({1, 2}));
}

}  // namespace
}  // namespace qel
