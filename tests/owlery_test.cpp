/*
 * Checks how the home directory is chosen and made, in two layers. The table tests hand
 * windows_home_rule and posix_home_rule a lookup backed by a map and compare either the path or
 * the fatal message. The later tests call the functions that read the real process environment,
 * with QEL_HOME or the platform's variables pointed into a Sandbox, and then look at the disk. The
 * path functions only name a place, while the dir functions also create it. The environment is
 * shared by the whole process, so these tests set or unset QEL_HOME before their first call.
 */
#include "qel/owlery.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/home_rules.h"
#include "qel/error.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using ::testing::StartsWith;

// An environment of its own for the rules, so they run without touching the
// process environment.
EnvLookup fake_env(std::map<std::string, EnvValue> vars) {
  // The map is captured by value, so the returned lookup stays usable after the parameter is gone.
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    // A missing key gives a default EnvValue, which the rules report as NotPresent. A key with an
    // empty value stays distinct from that.
    return it == vars.end() ? EnvValue{} : it->second;
  };
}
EnvValue present(std::string value) { return {EnvValue::Kind::Present, std::move(value)}; }
EnvValue not_unicode(std::string raw) { return {EnvValue::Kind::NotUnicode, std::move(raw)}; }

// In each row exactly one of home and fatal is set. The loops branch on home alone, so fatal is
// looked at only when home is null.
struct RuleCase {
  const char* name;
  std::map<std::string, EnvValue> env;
  const char* home;   // expected path, or nullptr when fatal
  const char* fatal;  // expected message when fatal
};

TEST(WindowsHomeRule, FollowsLocalAppDataThenUserProfile) {
  // An empty LOCALAPPDATA counts as unset, yet an empty USERPROFILE is accepted and yields
  // AppData/Local/qel, relative to the current directory. The fatal message tells the state of
  // USERPROFILE, the last variable tried.
  const RuleCase cases[] = {
      {"local app data",
       {{"LOCALAPPDATA", present("C:\\Users\\u\\AppData\\Local")}},
       "C:\\Users\\u\\AppData\\Local/qel",
       nullptr},
      {"empty local app data falls to profile",
       {{"LOCALAPPDATA", present("")}, {"USERPROFILE", present("C:\\Users\\u")}},
       "C:\\Users\\u/AppData/Local/qel",
       nullptr},
      {"local app data not unicode falls to profile",
       {{"LOCALAPPDATA", not_unicode("\xff")}, {"USERPROFILE", present("/p")}},
       "/p/AppData/Local/qel",
       nullptr},
      {"empty profile gives a relative home",
       {{"USERPROFILE", present("")}},
       "AppData/Local/qel",
       nullptr},
      {"nothing set",
       {},
       nullptr,
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {"profile not unicode",
       {{"USERPROFILE", not_unicode("C:\\\xff\xfe")}},
       nullptr,
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(C:\\\\xff\\xfe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = fake_env(c.env);
    if (c.home) {
      EXPECT_EQ(windows_home_rule(env), fs::path(c.home));
    } else {
      EXPECT_EQ(test::fatal_message([&] { windows_home_rule(env); }), c.fatal);
    }
  }
}

// The raw value is shown as it is, but for what cannot be shown: bytes that
// are no UTF-8 and control characters, as \xNN per byte.
TEST(WindowsHomeRule, NotUnicodeShowsTheRawValue) {
  // C3 A9 is valid text and stays. The cut-off E2 82 gives two escapes, the surrogate ED A0 80
  // gives three, and C2 85 is valid UTF-8 but encodes a control character, so it is escaped too. A
  // backslash in the value is not doubled. The explicit length of 4 keeps the NUL inside the last
  // value.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\\xff", "C:\\Users\\\\xff"},
      {"C:\\Users\\\xC3\xA9l\xE8ne", "C:\\Users\\\xC3\xA9l\\xe8ne"},
      {"\xF0\x9F\xA6\x89 \xED\xA0\x80", "\xF0\x9F\xA6\x89 \\xed\\xa0\\x80"},
      {"\xE2\x82", "\\xe2\\x82"},
      {"tab\tdel\x7f c1\xC2\x85 nul", std::string("tab\\x09del\\x7f c1\\xc2\\x85 nul")},
      {std::string("a\0b\xC0", 4), "a\\x00b\\xc0"},
  };
  for (const auto& [raw, shown] : cases) {
    auto env = fake_env({{"USERPROFILE", not_unicode(raw)}});
    EXPECT_EQ(test::fatal_message([&] { windows_home_rule(env); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(" + shown + ")");
  }
}

TEST(PosixHomeRule, PrefersAbsoluteXdgDataHomeThenHome) {
  if (test::ON_WINDOWS) GTEST_SKIP() << "never used on Windows, where /data is not absolute";
  // XDG_DATA_HOME gets only qel appended, while HOME gets .local/share/qel. A relative
  // XDG_DATA_HOME is skipped, not resolved against the current directory.
  const RuleCase cases[] = {
      {"xdg",
       {{"XDG_DATA_HOME", present("/data")}, {"HOME", present("/home/u")}},
       "/data/qel",
       nullptr},
      {"relative xdg is ignored",
       {{"XDG_DATA_HOME", present("data")}, {"HOME", present("/home/u")}},
       "/home/u/.local/share/qel",
       nullptr},
      {"empty xdg is ignored",
       {{"XDG_DATA_HOME", present("")}, {"HOME", present("/home/u")}},
       "/home/u/.local/share/qel",
       nullptr},
      {"home", {{"HOME", present("/home/u")}}, "/home/u/.local/share/qel", nullptr},
      {"nothing set", {}, nullptr, "HOME must be set: NotPresent"},
      {"home not unicode",
       {{"HOME", not_unicode("/h\xc0")}},
       nullptr,
       "HOME must be set: NotUnicode(/h\\xc0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = fake_env(c.env);
    if (c.home) {
      EXPECT_EQ(posix_home_rule(env), fs::path(c.home));
    } else {
      EXPECT_EQ(test::fatal_message([&] { posix_home_rule(env); }), c.fatal);
    }
  }
}

TEST(QelHomeDir, ExistingDirectoryIsReturnedAsIs) {
  Sandbox dir;
  test::set_env_var("QEL_HOME", dir.path().string());
  EXPECT_EQ(qel_home_dir(), dir.path());
  // The owlery below the home is not made here; that is left to owlery_dir.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(QelHomePath, NamesTheHomeAndOwleryWithoutCreatingThem) {
  Sandbox dir;
  // The parent a is missing too, so an empty sandbox afterwards shows that neither call made any
  // part of the chain.
  const fs::path home = dir.path() / "a" / "home";
  test::set_env_var("QEL_HOME", home.string());
  EXPECT_EQ(qel_home_path(), home);
  EXPECT_EQ(owlery_path(), home / "owlery");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(QelHomeDir, MissingChainIsCreated) {
  Sandbox dir;
  fs::path deep = dir.path() / "a" / "b" / "c";
  test::set_env_var("QEL_HOME", deep.string());
  EXPECT_EQ(qel_home_dir(), deep);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST(QelHomeDir, RelativeHomeStaysRelative) {
  Sandbox dir;
  // rel/home is resolved against the current directory, so the move into the sandbox decides where
  // it is created.
  fs::current_path(dir.path());
  test::set_env_var("QEL_HOME", "rel/home");
  EXPECT_EQ(qel_home_dir(), fs::path("rel/home"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "rel" / "home"));
}

TEST(QelHomeDir, EmptyOrNonUnicodeQelHomeFallsBackToPlatformRule) {
  Sandbox dir;
  const fs::path home = test::point_default_home_at(dir.path());
  // Were this value used as a path, a second entry would appear in the sandbox beside the default
  // home.
  const std::string not_unicode = (dir.path() / "q").string() + test::NOT_UNICODE;
  for (const std::string& value : {std::string(), not_unicode}) {
    SCOPED_TRACE(value);
    test::set_env_var("QEL_HOME", value);
    EXPECT_EQ(qel_home_dir(), home);
  }
  EXPECT_TRUE(fs::is_directory(home));
  // Only the top level is listed, so a default home several levels deep still counts once.
  std::vector<fs::path> made(fs::directory_iterator(dir.path()), {});
  EXPECT_EQ(made.size(), 1u) << "only the platform's home is made";
}

TEST(QelHomeDir, NoHomeAtAllIsFatal) {
  test::unset_env_var("QEL_HOME");
  // The helper returns the message to expect, since the variables named in it differ by platform.
  const std::string expected = test::unset_default_home_vars();
  EXPECT_EQ(test::fatal_message([] { qel_home_dir(); }), expected);
}

TEST(QelHomeDir, UncreatableHomesAreFatal) {
  Sandbox dir;
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the user has.
  test::write_all(dir.path() / "file", "x");
  test::set_env_var("QEL_HOME", (dir.path() / "file" / "home").string());
  EXPECT_EQ(
      test::fatal_message([] { qel_home_dir(); }),
      "Failed to create QEL_HOME directory: Not a directory (os error 20, kind NotADirectory)");

  // With QEL_HOME gone the platform rule picks the home, and the message no longer names QEL_HOME.
  test::unset_env_var("QEL_HOME");
  test::point_default_home_at(dir.path() / "file");
  EXPECT_THAT(test::fatal_message([] { qel_home_dir(); }),
              StartsWith("Failed to create qel home directory: "));
}

TEST(QelHomeDir, ChangedQelHomeTakesEffectAtTheNextCall) {
  Sandbox one, two;
  test::set_env_var("QEL_HOME", (one.path() / "h").string());
  EXPECT_EQ(qel_home_dir(), one.path() / "h");
  // A home remembered from the first call would make the next check fail.
  test::set_env_var("QEL_HOME", (two.path() / "h").string());
  EXPECT_EQ(qel_home_dir(), two.path() / "h");
  EXPECT_TRUE(fs::is_directory(one.path() / "h"));
  EXPECT_TRUE(fs::is_directory(two.path() / "h"));
}

TEST(OwleryDir, CreatedOnceThenReused) {
  Sandbox dir;
  test::set_env_var("QEL_HOME", dir.path().string());
  fs::path first = owlery_dir();
  EXPECT_EQ(first, dir.path() / "owlery");
  EXPECT_TRUE(fs::is_directory(first));
  // The marker shows that a second call neither clears nor remakes the directory.
  test::write_all(first / "keep", "x");
  EXPECT_EQ(owlery_dir(), first);
  EXPECT_EQ(test::read_all(first / "keep"), "x");
}

TEST(OwleryDir, QelHomeNamingARegularFileFailsAtTheOwlery) {
  Sandbox dir;
  fs::path file = dir.path() / "home-file";
  test::write_all(file, "");
  test::set_env_var("QEL_HOME", file.string());
  // An existing path is returned without a check that it is a directory, so the error appears only
  // when the owlery is made beneath it.
  EXPECT_EQ(qel_home_dir(), file);
  EXPECT_EQ(test::fatal_message([] { owlery_dir(); }),
            "Failed to create owlery directory: Not a directory (os error 20, kind NotADirectory)");
}

}  // namespace
}  // namespace qel
