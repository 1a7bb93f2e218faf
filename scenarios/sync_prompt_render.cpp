// The sync-offer scenario suite. GoogleTest is the harness: its command line
// filters and lists the scenarios, and it sets the exit status.

#include <cstdio>
#include <ostream>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/process.h"
#include "qel/sync_offer.h"

namespace qel {

// So that GoogleTest's reports show outcomes by name.
void PrintTo(RenderOutcome outcome, std::ostream* os) { *os << to_string(outcome); }

namespace {

// The suite's own look for gh: no time limit, stdin inherited, unlike the
// renderer's probe.
bool gh_installed() {
  std::expected<Child, std::error_code> child =
      spawn_program("gh", {"--version"}, StdinMode::Inherit);
  if (!child) return false;
  WaitResult result = wait_for_exit(**child);
  return result.state == WaitResult::State::Exited && result.exit_code == 0;
}

TEST(sync_prompt_render, declined_fixture_delivers_nothing) {
  ScenarioFrame frame("render-owl-declined", SyncState::Declined);
  ASSERT_EQ(render_sync_prompt("render-owl-declined"), RenderOutcome::NotDelivered)
      << "Declined must NOT deliver";
  ASSERT_EQ(count_sync_prompt_rows(frame.home(), "render-owl-declined"), 0)
      << "Declined state must enqueue ZERO ostrel-sync-prompt rows";
}

TEST(sync_prompt_render, enabled_fixture_delivers_nothing) {
  ScenarioFrame frame("render-owl-enabled", SyncState::Enabled);
  ASSERT_EQ(render_sync_prompt("render-owl-enabled"), RenderOutcome::NotDelivered)
      << "Enabled must NOT deliver";
  ASSERT_EQ(count_sync_prompt_rows(frame.home(), "render-owl-enabled"), 0)
      << "Enabled state must enqueue ZERO ostrel-sync-prompt rows";
}

TEST(sync_prompt_render, unset_fixture_delivers_one_envelope_to_perch_spool) {
  if (!gh_installed()) {
    std::fputs("skip: gh not installed on test runner (Unset render path requires gh present)\n",
               stderr);
    return;
  }
  ScenarioFrame frame("render-owl", SyncState::Unset);
  const auto& home = frame.home();
  ASSERT_EQ(count_sync_prompt_rows(home, "render-owl"), 0)
      << "precondition: spool must be empty before delivery";
  ASSERT_EQ(render_sync_prompt("render-owl"), RenderOutcome::Delivered)
      << "Unset + gh present must Deliver";
  ASSERT_EQ(count_sync_prompt_rows(home, "render-owl"), 1)
      << "exactly one ostrel-sync-prompt spool row must land on the live perch";
  auto body = latest_sync_prompt_body(home, "render-owl");
  ASSERT_TRUE(body.has_value()) << "ostrel-sync-prompt body must be present in the spool";
  ASSERT_NE(body->find("<qel-ostrel-sync-prompt>"), std::string::npos)
      << "body must carry the <qel-ostrel-sync-prompt> envelope; got: " << *body;
  ASSERT_TRUE(body->find("<instructions>") != std::string::npos &&
              body->find("</instructions>") != std::string::npos)
      << "body must carry a self-contained <instructions> element; got: " << *body;
}

}  // namespace
}  // namespace qel

// A filter that selects nothing would otherwise pass without running a
// scenario, as when a script names one without its suite.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (GTEST_FLAG_GET(list_tests) || unit.test_to_run_count() > 0) return status;
  std::fprintf(stderr, "sync_prompt_render: the filter '%s' selects no scenario; there are:\n",
               GTEST_FLAG_GET(filter).c_str());
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j)
      std::fprintf(stderr, "  %s.%s\n", suite.name(), suite.GetTestInfo(j)->name());
  }
  return 1;
}
