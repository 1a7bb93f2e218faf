// The qel command run to completion, on every platform (under Wine too):
// the receiving commands that need no signal to stop them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_schema.h"
#include "qel/spool.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Rows = std::vector<std::vector<std::string>>;

// Runs the qel command to completion through test::run_process and checks its output, its exit
// status and the rows it leaves behind. The fixture points QEL_HOME at a home inside the sandbox,
// so the child commands and the calls made in this process (enqueue_message, exec_sql,
// count_pending) work on the same spool of one owl. The tests about messages first fill that
// spool, by qel send or directly, and then run recv, spool or purge on it. The last test needs no
// spool, since it checks only a refusal and the help.
class QelRun : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home().string()); }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path perch() const { return home() / "owlery" / "render-owl"; }
  fs::path spool() const { return perch() / "spool.db"; }
  test::ProcessResult qel(std::vector<std::string> args) {
    args.insert(args.begin(), QEL_CLI);
    return test::run_process(args);
  }
  Sandbox tmp;
};

TEST_F(QelRun, SendThenRecvShowsEachMessageOnceInUtf8) {
  ASSERT_EQ(qel({"send", "render-owl", "--from", "s", "caf\xc3\xa9\nline two"}).exit_code, 0);
  ASSERT_EQ(qel({"send", "render-owl", "--ttl", "3600", "second"}).exit_code, 0);
  EXPECT_EQ(test::query_sql(spool(), "SELECT ttl_seconds FROM messages ORDER BY id"),
            (Rows{{"0"}, {"3600"}}));
  test::ProcessResult r = qel({"recv", "render-owl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "from: s\ncaf\xc3\xa9\nline two\n\nfrom: (none)\nsecond\n\n")
      << "byte for byte: no CR LF";
  EXPECT_EQ(qel({"recv", "render-owl"}).out, "") << "marked delivered";
  // Both rows are delivered by now, yet spool still lists them; a limit of 1 leaves the newest, id
  // 2.
  EXPECT_THAT(qel({"spool", "render-owl", "--json", "--limit", "1"}).out,
              StartsWith(R"({"id":2,"from":"","body":"second",)"));
}

TEST_F(QelRun, RecvJsonAndLimit) {
  for (const char* body : {"a", "b", "c"})
    ASSERT_TRUE(test::ok(enqueue_message(perch(), "s", body)));
  test::ProcessResult r = qel({"recv", "--json", "--limit", "2", "render-owl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(R"({"id":1,"from":"s","body":"a","created_at":")"));
  // The two objects must be parted by a bare line feed: the literals join into one text, so a CR
  // in between would break the match.
  EXPECT_THAT(r.out, HasSubstr(R"("live":false})"
                               "\n"
                               R"({"id":2,)"));
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(test::matches_line(line, JsonObject::Message));
  // Of three queued messages the limit let recv take two, so one is still pending.
  EXPECT_EQ(count_pending(perch()), 1);
}

TEST_F(QelRun, PurgeAndItsErrors) {
  ASSERT_TRUE(test::ok(enqueue_message(perch(), "s", "old")));
  // A created_at of 0 puts the row in 1970, older than 7 days (604800 s) whatever the clock says.
  test::exec_sql(spool(), "UPDATE messages SET delivered = 1, created_at = 0");
  test::ProcessResult r = qel({"purge", "render-owl", "--older-than", "7d"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted 1 message\n");
  test::ProcessResult bad = qel({"purge", "render-owl", "--older-than", "soon"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, StartsWith("qel: --older-than: expected a duration"));
  test::ProcessResult invalid = qel({"recv", "a/b"});
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_THAT(invalid.err, StartsWith("qel: not a valid owl id"));
}

TEST_F(QelRun, ListenRefusesAnAddressOthersCanReach) {
  test::ProcessResult r = qel({"recv", "--follow", "render-owl", "--address", "0.0.0.0:0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("qel: 0.0.0.0:0 is not a loopback address"));
  EXPECT_EQ(qel({"recv", "--help"}).exit_code, 0);
  EXPECT_THAT(qel({"recv", "--help"}).out, HasSubstr("at least once"));
}

}  // namespace
}  // namespace qel
