// Runs the built sync_prompt_render as a user would, with a PATH of the
// test's choosing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole line including its newline. The tests look for it on standard error, because the
// skipping scenario is still counted as passed on standard output.
constexpr const char* SKIP_LINE =
    "skip: gh not installed on test runner (Unset render path requires gh present)\n";

// One run of the program with directories of its own. As bin is the entire PATH, gh is absent
// unless a test writes a stub there before calling go().
struct SuiteRun {
  Sandbox bin, tmp;
  test::ProcessResult result;
  // The sandboxes are made under `tmp`; it must be empty again afterwards.
  void go(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> argv = {QEL_SYNC_PROMPT_RENDER};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The temporary directory is named by three variables so that the sandboxes land under tmp on
    // each platform. QEL_HOME is given no path, so the scenarios have to set up a home themselves.
    result = test::run_process(argv, {{"PATH", bin.path().string()},
                                      {"TMPDIR", tmp.path().string()},
                                      {"TMP", tmp.path().string()},  // Windows
                                      {"TEMP", tmp.path().string()},
                                      {"QEL_HOME", std::nullopt}});
  }
  bool sandboxes_removed() const { return fs::is_empty(tmp.path()); }
};

TEST(ScenarioSuite, ListsTheThreeScenarios) {
  SuiteRun run;
  run.go({"--gtest_list_tests"});
  EXPECT_EQ(run.result.exit_code, 0);
  EXPECT_EQ(run.result.out,
            "sync_prompt_render.\n"
            "  declined_fixture_delivers_nothing\n"
            "  enabled_fixture_delivers_nothing\n"
            "  unset_fixture_delivers_one_envelope_to_perch_spool\n");
}

// A filter is matched against the full name, suite and dot included, so "*enabled*" finds one
// scenario while the bare name finds none. An empty selection must end with 1 although no test
// failed; otherwise a mistyped filter would look like a success. The message repeats the filter
// and lists the three full names to choose from.
TEST(ScenarioSuite, AFilterRunsWhatItSelectsAndFailsWhenItSelectsNothing) {
  const struct {
    const char* filter;
    int exit_code;
    const char* out;
  } cases[] = {
      {"sync_prompt_render.declined_fixture_delivers_nothing", 0, "[  PASSED  ] 1 test."},
      {"*enabled*", 0, "[  PASSED  ] 1 test."},
      // The bare name, without its suite, selects nothing.
      {"declined_fixture_delivers_nothing", 1, "[  PASSED  ] 0 tests."},
      {"-*", 1, "[  PASSED  ] 0 tests."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    SuiteRun run;
    run.go({std::string("--gtest_filter=") + c.filter});
    EXPECT_EQ(run.result.exit_code, c.exit_code) << run.result.err;
    EXPECT_THAT(run.result.out, HasSubstr(c.out));
    if (c.exit_code == 0) {
      EXPECT_THAT(run.result.err, Not(HasSubstr("selects no scenario")));
    } else {
      EXPECT_THAT(run.result.err,
                  HasSubstr(std::string("the filter '") + c.filter + "' selects no scenario"));
      for (const char* name :
           {"declined_fixture_delivers_nothing", "enabled_fixture_delivers_nothing",
            "unset_fixture_delivers_one_envelope_to_perch_spool"})
        EXPECT_THAT(run.result.err, HasSubstr(std::string("  sync_prompt_render.") + name + "\n"));
    }
  }
}

// With the unset scenario skipped the summary still says 3 passed and the exit code is 0, so the
// line on standard error is the one sign that the delivery path was not exercised.
TEST(ScenarioSuite, WithoutGhAllPassAndTheUnsetScenarioSkips) {
  SuiteRun run;
  run.go();
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
  EXPECT_THAT(run.result.out, HasSubstr("[  PASSED  ] 3 tests."));
  EXPECT_THAT(run.result.err, HasSubstr(SKIP_LINE));
  EXPECT_TRUE(run.sandboxes_removed());
}

// Finding a gh on the PATH is not enough: one that exits with 1 leads to the same skip as a
// missing one.
TEST(ScenarioSuite, GhFailingItsVersionSkipsLikeNoGh) {
  SuiteRun run;
  test::write_gh_stub(run.bin.path(), "exit 1");
  run.go({"--gtest_filter=*unset*"});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
  EXPECT_THAT(run.result.err, HasSubstr(SKIP_LINE));
}

TEST(ScenarioSuite, WithAnsweringGhTheUnsetScenarioDelivers) {
  SuiteRun run;
  test::write_gh_stub(run.bin.path(), "echo 'gh version 0.0.0'\nexit 0");
  run.go();
  EXPECT_EQ(run.result.exit_code, 0) << run.result.out;
  EXPECT_THAT(run.result.out, HasSubstr("[  PASSED  ] 3 tests."));
  EXPECT_THAT(run.result.err, Not(HasSubstr("skip:")));
  EXPECT_TRUE(run.sandboxes_removed());
}

// The stub takes a second, twice the renderer's wait, so the scenario sees a gh that answers while
// the renderer gives up and returns NotDelivered. That must be a failure, not a skip. The stub
// names /bin/sleep by its full path because the PATH holds nothing but the stub's directory.
TEST(ScenarioSuite, SlowGhFailsTheUnsetScenarioAndTearsDown) {
  SuiteRun run;
  // Answers, but only after the renderer's 500 ms have passed.
  test::write_gh_stub(run.bin.path(), "/bin/sleep 1\nexit 0");
  // The second round shows that the failure left ENV_LOCK free.
  run.go({"--gtest_repeat=2"});
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_THAT(run.result.out, HasSubstr("Unset + gh present must Deliver"));
  EXPECT_THAT(run.result.out, HasSubstr("Which is: NotDelivered"));
  EXPECT_THAT(run.result.out, HasSubstr("RenderOutcome::Delivered"));
  EXPECT_THAT(run.result.out, HasSubstr("[  FAILED  ] 1 test, listed below"));
  EXPECT_THAT(run.result.out,
              HasSubstr("[       OK ] sync_prompt_render.declined_fixture_delivers_nothing"));
  // A failed assertion must not keep the scenario from removing its sandboxes, in either of the
  // two rounds.
  EXPECT_TRUE(run.sandboxes_removed());
}

}  // namespace
}  // namespace qel
