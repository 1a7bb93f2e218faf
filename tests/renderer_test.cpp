#include "qel/sync_offer.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel/error.h"
#include "qel/settings.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using json = nlohmann::ordered_json;
using test::TempDir;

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

TEST(Envelope, IsTheFixedTextToTheByte) {
  std::string envelope = sync_prompt_envelope();
  EXPECT_EQ(SYNC_PROMPT_INSTRUCTIONS.size(), 1255u);
  EXPECT_EQ(envelope.size(), 1341u);
  EXPECT_EQ(envelope, EXPECTED_ENVELOPE);
  EXPECT_THAT(envelope, ::testing::StartsWith("<qel-ostrel-sync-prompt>\n  <instructions>\n"));
  EXPECT_THAT(envelope, ::testing::EndsWith("\n  </instructions>\n</qel-ostrel-sync-prompt>"));
  EXPECT_EQ(SYNC_PROMPT_FROM_ID, "ostrel-sync-prompt");
}

TEST(NowText, IsUtcWithWholeSecondsAndZ) {
  const struct {
    system_clock::duration since_epoch;
    const char* text;
  } cases[] = {
      {seconds{0}, "1970-01-01T00:00:00Z"},
      {milliseconds{1999}, "1970-01-01T00:00:01Z"},
      {seconds{1779865200}, "2026-05-27T07:00:00Z"},
      {seconds{951782400}, "2000-02-29T00:00:00Z"},
      {seconds{4102444799}, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now_text(system_clock::time_point{c.since_epoch}), c.text);
  }
  EXPECT_EQ(now_text(system_clock::now()).size(), 20u);
}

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
  void SetUp() override {
    test::set_env_var("QEL_HOME", home_.path().string());
    fs::create_directory(bin_.path() / "bin");
    test::use_path_only(bin_.path() / "bin");
  }
  void install_gh() { test::write_gh_stub(bin_.path() / "bin", "exit 0"); }

  fs::path settings_path() const { return home_.path() / "settings.json"; }
  fs::path spool_path() const { return home_.path() / "owlery" / "owl" / "spool.db"; }

  void store(SyncState state, std::optional<std::string> remind_after = {}) {
    SyncSettings s;
    s.state = state;
    s.remind_after_ts = std::move(remind_after);
    s.remote_url = "git@example.invalid:u/qel-agent-storage.git";
    s.consecutive_failures = 7;
    ASSERT_TRUE(test::ok(save_sync_settings(s)));
  }

  std::vector<std::vector<std::string>> rows() const {
    if (!fs::exists(spool_path())) return {};
    return test::query_sql(spool_path(), "SELECT from_id, body FROM messages ORDER BY id");
  }

  TempDir home_, bin_;
};

struct DecisionCase {
  const char* name;
  bool gh;
  std::optional<SyncState> state;  // nullopt: no settings file at all
  // remind_after_ts: a fixed text, or one built from the call's own now text.
  std::function<std::optional<std::string>(const std::string& now)> remind_after;
  bool offers;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

std::optional<std::string> none(const std::string&) { return std::nullopt; }
auto fixed(const char* text) {
  return [text](const std::string&) { return std::optional<std::string>(text); };
}

class Decision : public RenderTest, public ::testing::WithParamInterface<DecisionCase> {};

// Waits until early in a second, so that a now text taken here is still the
// renderer's now text a few milliseconds later.
std::string now_early_in_second() {
  for (;;) {
    auto t = system_clock::now();
    if (t - floor<seconds>(t) < milliseconds{300}) return now_text(t);
    std::this_thread::sleep_for(milliseconds{20});
  }
}

TEST_P(Decision, OffersOnlyWhenTheTableSays) {
  const DecisionCase& c = GetParam();
  if (c.gh) install_gh();
  std::string now = now_early_in_second();
  if (c.state) store(*c.state, c.remind_after(now));
  std::optional<std::string> before;
  if (fs::exists(settings_path())) before = test::read_all(settings_path());

  RenderOutcome outcome = render_sync_prompt("owl");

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
    expected.remind_after_ts = c.remind_after(now);
    expected.remote_url = "git@example.invalid:u/qel-agent-storage.git";
    expected.consecutive_failures = 7;
  }
  expected.last_prompted_ts = after.last_prompted_ts;
  EXPECT_EQ(after, expected);
}

const DecisionCase DECISIONS[] = {
    {"unset", true, SyncState::Unset, none, true},
    {"enabled", true, SyncState::Enabled, none, false},
    {"declined", true, SyncState::Declined, none, false},
    {"failing", true, SyncState::Failing, none, false},
    {"remind_later_without_time", true, SyncState::RemindLater, none, true},
    {"remind_later_at_now", true, SyncState::RemindLater, [](const std::string& now) {
       return std::optional<std::string>(now);
     }, true},
    {"remind_later_far_future", true, SyncState::RemindLater, fixed("9999-12-31T23:59:59Z"), false},
    {"remind_later_past", true, SyncState::RemindLater, fixed("2001-01-01T00:00:00Z"), true},
    {"remind_later_offset_form", true, SyncState::RemindLater, fixed("2026-05-27T10:00:00+00:00"),
     true},
    // Same second as now: "Z" sorts after "+", so now is not before it.
    {"remind_later_plus_offset_same_second", true, SyncState::RemindLater,
     [](const std::string& now) {
       return std::optional<std::string>(now.substr(0, 19) + "+00:00");
     }, true},
    // Same second with a byte above "Z" after it: now sorts first.
    {"remind_later_same_second_sorting_after", true, SyncState::RemindLater,
     [](const std::string& now) { return std::optional<std::string>(now + "a"); }, false},
    {"remind_later_not_a_timestamp", true, SyncState::RemindLater, fixed("soon"), false},
    {"no_settings_file", true, std::nullopt, none, true},
    {"unset_without_gh", false, SyncState::Unset, none, false},
    {"enabled_without_gh", false, SyncState::Enabled, none, false},
    {"declined_without_gh", false, SyncState::Declined, none, false},
    {"failing_without_gh", false, SyncState::Failing, none, false},
    {"remind_later_without_gh", false, SyncState::RemindLater, none, false},
    {"no_settings_file_without_gh", false, std::nullopt, none, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Decision, ::testing::ValuesIn(DECISIONS),
                         [](const auto& info) { return std::string(info.param.name); });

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
  fs::create_directory(settings_path());
  EXPECT_EQ(render_sync_prompt("owl"), RenderOutcome::Delivered);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(fs::is_directory(settings_path()));
}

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
