// Files qel writes where another account may have planted something, and
// their modes whatever the umask.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "other_user.h"
#include "platform/files.h"
#include "qel/delivery.h"
#include "qel/owlery.h"
#include "qel/settings.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a link is measured itself and not what it points at. A failed call gives 07777, a
// mode no test here expects, so a missing file fails the comparison instead of passing it.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A sandbox serves as a qel home, which is refused when others may change
// it: the suite must pass under any umask.
TEST(SandboxModes, IsPrivateWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  Sandbox sandbox;
  ::umask(old_umask);
  EXPECT_EQ(mode_of(sandbox.path()), 0700u);
  test::set_env_var("QEL_HOME", sandbox.path().string());
  EXPECT_EQ(owlery_dir(), sandbox.path() / "owlery");  // accepted: no stop
}

// The umask is set by a member initialiser placed before the sandboxes, so they too are created
// under 022, and TearDown puts the old one back. Under 022 a file opened with 0666 would come out
// as 0644, so the 0600 expected below has to be asked for by the code that creates the file.
class PlantedFiles : public ::testing::Test {
 protected:
  void SetUp() override { test::set_env_var("QEL_HOME", home_.path().string()); }
  void TearDown() override { ::umask(old_umask_); }
  mode_t old_umask_ = ::umask(022);
  Sandbox home_;
  Sandbox elsewhere_;  // what a planted link points at
};

TEST_F(PlantedFiles, MarkerIsNeverWrittenThroughALinkNorIntoAnythingButAFile) {
  const fs::path secret = elsewhere_.path() / "secret";
  test::write_all(secret, "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path perch = home_.path() / "owlery" / "owl";
  fs::create_directories(perch);
  fs::create_symlink(secret, perch / ".has-messages");
  // The delivery must succeed although its marker cannot be written: the message is stored, and a
  // blocked marker does not count as a failed delivery.
  auto result = try_deliver_message("owl", "s", "stored all the same");
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(test::read_all(secret), "root only");
  EXPECT_TRUE(fs::is_symlink(perch / ".has-messages"));
  // The same write made directly shows the error that the delivery passed over.
  EXPECT_EQ(write_file(perch / ".has-messages", "").error(),
            std::errc::too_many_symbolic_link_levels);

  // A FIFO would hold an open without O_NONBLOCK; it is left as it is.
  fs::remove(perch / ".has-messages");
  ASSERT_EQ(::mkfifo((perch / ".has-messages").c_str(), 0600), 0);
  EXPECT_FALSE(write_file(perch / ".has-messages", ""));  // no reader: ENXIO
  EXPECT_TRUE(fs::is_fifo(perch / ".has-messages"));

  // With the name free again the same call succeeds, so the refusals above came from the planted
  // entries and not from the directory.
  fs::remove(perch / ".has-messages");
  ASSERT_TRUE(test::ok(write_file(perch / ".has-messages", "")));
  EXPECT_EQ(mode_of(perch / ".has-messages"), 0600u);
}

TEST_F(PlantedFiles, UnreadableCopyReplacesALinkInsteadOfFollowingIt) {
  const fs::path secret = elsewhere_.path() / "secret";
  test::write_all(secret, "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Settings that do not parse make the save keep their old bytes under the .unreadable name,
  // which is where the link is waiting.
  test::write_all(home_.path() / "settings.json", "{ not json");
  fs::create_symlink(secret, home_.path() / "settings.json.unreadable");
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  EXPECT_EQ(test::read_all(secret), "root only");
  const fs::path kept = home_.path() / "settings.json.unreadable";
  EXPECT_FALSE(fs::is_symlink(kept));
  EXPECT_EQ(test::read_all(kept), "{ not json");
  EXPECT_EQ(mode_of(kept), 0600u);
}

TEST_F(PlantedFiles, SettingsAreMadePrivateAndASaveKeepsTheModeItReplaces) {
  const fs::path settings = home_.path() / "settings.json";
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  EXPECT_EQ(mode_of(settings), 0600u);
  // 0640 is neither the 0600 of a fresh settings file nor the 0644 the umask would leave, so
  // finding it after the save means it was carried over from the replaced file.
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
  ASSERT_TRUE(test::ok(save_sync_settings(SyncSettings{})));
  EXPECT_EQ(mode_of(settings), 0640u);
  // A link the user made to settings.json itself keeps working.
  const fs::path real = elsewhere_.path() / "real.json";
  // The rename takes the 0640 file along with its mode, which the last mode check relies on.
  fs::rename(settings, real);
  fs::create_symlink(real, settings);
  SyncSettings declined;
  declined.state = SyncState::Declined;
  ASSERT_TRUE(test::ok(save_sync_settings(declined)));
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
  EXPECT_EQ(mode_of(real), 0640u);
  // No temporary file is left behind, in either directory.
  EXPECT_EQ(test::entries(home_.path()), (std::vector<std::string>{"settings.json"}));
  EXPECT_EQ(test::entries(elsewhere_.path()), (std::vector<std::string>{"real.json"}));
}

// settings.json through a link: the user's own link into a way the user
// alone may change is written through; a link another account planted is
// replaced and what it points at is left alone; the user's link into a
// directory of another's is not written through, and stays. No save leaves
// a temporary file behind, whether it wrote or failed.
TEST_F(PlantedFiles, SettingsLinksAreFollowedOnlyWhenTheyAndTheWayAreTheUsers) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  const fs::path settings = home_.path() / "settings.json";
  const fs::path theirs = elsewhere_.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), test::OTHER_UID, test::OTHER_GID), 0);
  const struct {
    const char* name;
    fs::path target;
    bool link_is_theirs;
    bool followed;  // else: `replaced` says whether the link gave way to a file
    bool replaced;
  } cases[] = {
      {"the user's link to the user's file", elsewhere_.path() / "real.json", false, true, false},
      {"a link planted by another account", elsewhere_.path() / "TARGET.txt", true, false, true},
      {"the user's link into another's directory", theirs / "settings.json", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = R"({"kept":1})";
    test::write_all(c.target, before);
    fs::create_symlink(c.target, settings);
    if (c.link_is_theirs) {
      ASSERT_EQ(::lchown(settings.c_str(), test::OTHER_UID, test::OTHER_GID), 0);
    }
    SyncSettings declined;
    declined.state = SyncState::Declined;
    const std::expected<void, IoError> saved = save_sync_settings(declined);
    EXPECT_EQ(saved.has_value(), c.followed || c.replaced);
    if (!saved) {
      EXPECT_EQ(saved.error().code, std::errc::permission_denied);
    }
    EXPECT_EQ(fs::is_symlink(settings), !c.replaced);
    EXPECT_EQ(test::read_all(c.target) == before, !c.followed);
    if (saved) {
      EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
    }
    EXPECT_EQ(test::entries(home_.path()), (std::vector<std::string>{"settings.json"}));
    for (const fs::path& dir : {elsewhere_.path(), theirs}) {
      for (const std::string& name : test::entries(dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      }
    }
    fs::remove(settings);
  }
}

// The walk to a directory, as the kernel resolves the path, with nothing
// made while looking and each missing directory made private otherwise.
TEST(ForeignPathControl, WalksThePathAsTheKernelResolvesIt) {
  const struct {
    const char* name;
    std::function<void(const fs::path& base)> set_up;
    std::string base, below;  // below the sandbox
    Missing missing;
    std::optional<std::errc> error;
    std::string refused;  // the entry refused, below the sandbox; "" for none
    std::string made;     // a directory that is there afterwards, 0700; "" for none
    std::string absent;   // what is not there afterwards; "" for nothing to check
  } cases[] = {
      {"missing, looked at", [](const fs::path&) {}, "a/b", "c/d", Missing::Leave, {}, "", "", "a"},
      {"missing, made",
       [](const fs::path&) {},
       "a/b",
       "c/d",
       Missing::Create,
       {},
       "",
       "a/b/c/d",
       ""},
      {"a link of ours, followed",
       [](const fs::path& b) {
         fs::create_directory(b / "real");
         fs::create_symlink("real", b / "link");
       },
       "link",
       "owlery",
       Missing::Create,
       {},
       "",
       "real/owlery",
       ""},
      {"dot-dot after a link leaves the link's target",
       [](const fs::path& b) {
         fs::create_directories(b / "real" / "in");
         fs::create_symlink("real/in", b / "link");
       },
       "link/../made",
       "",
       Missing::Create,
       {},
       "",
       "real/made",
       "made"},
      {"a loop of links",
       [](const fs::path& b) {
         fs::create_symlink("two", b / "one");
         fs::create_symlink("one", b / "two");
       },
       "one", "", Missing::Create, std::errc::too_many_symbolic_link_levels, "", "", ""},
      {"a file on the way", [](const fs::path& b) { test::write_all(b / "file", ""); }, "file",
       "owlery", Missing::Create, std::errc::not_a_directory, "", "", ""},
      {"a file at the end is judged, not refused",
       [](const fs::path& b) { test::write_all(b / "file", ""); },
       "file",
       "",
       Missing::Create,
       {},
       "",
       "",
       ""},
      {"sticky above the base counts",
       [](const fs::path& b) {
         fs::create_directory(b / "shared");
         ::chmod((b / "shared").c_str(), 01777);
       },
       "shared/home",
       "",
       Missing::Create,
       {},
       "",
       "shared/home",
       ""},
      {"sticky below the base does not",
       [](const fs::path& b) {
         fs::create_directories(b / "home" / "perch");
         ::chmod((b / "home" / "perch").c_str(), 01777);
       },
       "home",
       "perch/nested",
       Missing::Create,
       {},
       "home/perch",
       "",
       "home/perch/nested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    const fs::path root = sandbox.path();
    c.set_up(root);
    const mode_t old_umask = ::umask(0);  // what is made is 0700 all the same
    auto walked = foreign_path_control(root / c.base, c.below, c.missing);
    ::umask(old_umask);
    if (c.error) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error(), std::make_error_code(*c.error));
      continue;
    }
    ASSERT_TRUE(test::ok(walked));
    if (c.refused.empty()) {
      EXPECT_FALSE(walked->has_value()) << (*walked)->entry << ": " << (*walked)->problem;
    } else {
      ASSERT_TRUE(walked->has_value());
      EXPECT_EQ((*walked)->entry, root / c.refused);
      EXPECT_THAT((*walked)->problem, testing::EndsWith("mode 1777: writable by every user"));
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(root / c.made));
      EXPECT_EQ(mode_of(root / c.made), 0700u);
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / c.absent)));
    }
  }
}

// What the helpers and SQLite's calls do under a held directory, once it
// has been renamed away and another planted at its path: each acts on the
// directory checked, by every spelling of the path, and never on the one
// planted.
TEST(HeldDirectory, ItsFilesAreTheCheckedOnesAfterARenameAndAPlant) {
  Sandbox sandbox;
  const fs::path root = sandbox.path();
  const fs::path dir = root / "held";
  ASSERT_TRUE(test::ok(hold_checked_dir(root, "held", Missing::Create)));
  fs::create_directory(dir / "sub");
  test::write_all(dir / "note", "checked");
  fs::create_symlink("note", dir / "link");
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  fs::rename(dir, root / "checked");
  fs::create_directory(dir);
  test::write_all(dir / "note", "the planted one");
  test::write_all(dir / "planted", "");
  const fs::path checked = root / "checked";

  for (const fs::path& note : {dir / "note", dir / "." / "note", dir / "sub" / ".." / "note",
                               fs::path(dir.string() + "//note")}) {
    SCOPED_TRACE(note);
    EXPECT_TRUE(path_exists(note));
    auto read = read_file(note);
    ASSERT_TRUE(test::ok(read));
    EXPECT_EQ(*read, "checked");
  }
  EXPECT_FALSE(path_exists(dir / "planted"));
  ASSERT_TRUE(test::ok(write_file(dir / "written", "new")));
  EXPECT_EQ(test::read_all(checked / "written"), "new");
  EXPECT_FALSE(fs::exists(dir / "written"));
  ensure_private_file(dir / "made");
  EXPECT_EQ(mode_of(checked / "made"), 0600u);

  // One look: a link is told, not followed; a directory others may write
  // is told as foreign_control tells it; the held directory is itself.
  auto link = entry_control(dir / "link");
  ASSERT_TRUE(test::ok(link));
  EXPECT_FALSE(link->has_value());
  auto open = entry_control(dir / "open");
  ASSERT_TRUE(test::ok(open));
  ASSERT_TRUE(open->has_value());
  EXPECT_THAT(**open, testing::EndsWith("mode 0777: writable by every user"));
  auto itself = entry_control(dir);
  ASSERT_TRUE(test::ok(itself));
  EXPECT_EQ(*itself, std::optional<std::string>(""));
  EXPECT_FALSE(entry_control(dir / "planted"));

  // SQLite's calls by name: a held name is the checked file, any other
  // name the file at it.
  using Open = int (*)(const char*, int, int);
  using Stat = int (*)(const char*, struct stat*);
  using Access = int (*)(const char*, int);
  using Unlink = int (*)(const char*);
  const auto sqlite_open = reinterpret_cast<Open>(held_system_call("open"));
  const auto sqlite_stat = reinterpret_cast<Stat>(held_system_call("stat"));
  const auto sqlite_lstat = reinterpret_cast<Stat>(held_system_call("lstat"));
  const auto sqlite_access = reinterpret_cast<Access>(held_system_call("access"));
  const auto sqlite_unlink = reinterpret_cast<Unlink>(held_system_call("unlink"));
  ASSERT_TRUE(sqlite_open && sqlite_stat && sqlite_lstat && sqlite_access && sqlite_unlink);
  EXPECT_EQ(held_system_call("readlink"), nullptr);
  const std::string note = held_name(dir / "note").string();
  ASSERT_THAT(note, testing::MatchesRegex("/proc/self/fd/[0-9]+/note"));
  const int fd = sqlite_open(note.c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  char text[16] = {};
  EXPECT_EQ(::read(fd, text, sizeof text), 7);
  ::close(fd);
  EXPECT_STREQ(text, "checked");
  const int made = sqlite_open(held_name(dir / "x.db-wal").c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ::close(made);
  EXPECT_TRUE(fs::exists(checked / "x.db-wal"));
  struct stat st {};
  EXPECT_EQ(sqlite_stat(held_name(dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(sqlite_lstat(held_name(dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sqlite_access(held_name(dir / "planted").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sqlite_unlink(held_name(dir / "x.db-wal").c_str()), 0);
  EXPECT_FALSE(fs::exists(checked / "x.db-wal"));
  EXPECT_EQ(sqlite_access((dir / "planted").c_str(), F_OK), 0);
  EXPECT_EQ(sqlite_stat((dir / "note").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 15);  // the planted one, by its path
}

}  // namespace
}  // namespace qel
