// A qel home or owlery that another account may change is refused: that
// account could read every message, plant registry rows or links.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "other_user.h"
#include "qel/owlery.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

TEST(PrivateHome, HomeOrOwleryThatOthersMayChangeIsFatal) {
  const std::string own = std::to_string(::geteuid());
  const std::string own_group = std::to_string(::getegid());
  const struct {
    const char* name;
    bool owlery;  // the owlery is the one made foreign, not the home
    unsigned uid, gid, mode;
    std::string shown;  // "" for a directory that is accepted
    bool needs_root;
  } cases[] = {
      {"owned", false, test::OTHER_UID, test::OTHER_GID, 0755,
       "owner uid 65534, group 65534, mode 0755: owned by another user", true},
      {"open", false, ::geteuid(), ::getegid(), 0777,
       "owner uid " + own + ", group " + own_group + ", mode 0777: writable by every user", false},
      {"sticky", false, ::geteuid(), ::getegid(), 01777,
       "owner uid " + own + ", group " + own_group + ", mode 1777: writable by every user", false},
      {"grouped", false, ::geteuid(), test::OTHER_GID, 0770,
       "owner uid " + own + ", group 65534, mode 0770: writable by a group that is not the user's own",
       true},
      {"owlery-owned", true, test::OTHER_UID, test::OTHER_GID, 0700,
       "owner uid 65534, group 65534, mode 0700: owned by another user", true},
      {"own-group", false, ::geteuid(), ::getegid(), 0770, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !test::other_user_unavailable().empty()) continue;
    Sandbox base;
    const fs::path home = base.path() / c.name;
    const fs::path dir = c.owlery ? home / "owlery" : home;
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.uid, c.gid), 0);
    test::set_env_var("QEL_HOME", home.string());
    const std::string what = c.owlery ? "the owlery " : "the qel home ";
    const std::string message = test::fatal_message([] { owlery_dir(); });
    if (c.shown.empty()) {
      EXPECT_EQ(message, "<no fatal error>");
      continue;
    }
    // Only a directory of the user's own that is not shared (sticky, as
    // /tmp) is worth changing; the advice never touches another's.
    const std::string elsewhere = "point QEL_HOME at a directory of the user's own";
    const std::string advice = c.uid == ::geteuid() && !(c.mode & 01000)
                                   ? "close it to others (chmod go-w '" + dir.string() + "'), or " +
                                         elsewhere
                                   : elsewhere;
    EXPECT_EQ(message, "Refusing " + what + dir.string() + ", which other users may change: " +
                           c.shown + "; " + advice);
    EXPECT_FALSE(fs::exists(home / "owlery" / ".registry"));
  }
}

// The README's tour puts the home in /tmp, where another account may have
// made that directory first.
TEST(PrivateHome, HomeThatAnotherUserMadeFirstIsNotUsed) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  Sandbox base;
  ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);  // as /tmp is
  const fs::path home = base.path() / "qel-tour";
  int child = test::fork_as_other_user([&] { return fs::create_directory(home) ? 0 : 1; });
  ASSERT_EQ(test::wait_child(child), 0);
  test::set_env_var("QEL_HOME", home.string());
  EXPECT_THAT(test::fatal_message([] { qel_home_dir(); }),
              testing::StartsWith("Refusing the qel home " + home.string()));
  EXPECT_TRUE(fs::is_empty(home));
}

}  // namespace
}  // namespace qel
