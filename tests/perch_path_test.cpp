/*
 * Checks how a perch name is sorted into a kind and turned into a directory under the owlery. One
 * table drives perch_kind and perch_dir together: numbered and ostrel names go into the nested
 * directory of a parent, and the other kinds sit directly in the owlery. The parent is the name
 * without its suffix unless the caller gives one. Names that could leave the owlery or meet the
 * registry's files get no path. The remaining tests check the disk: a refused name leaves it
 * untouched, and an accepted one makes the owlery but not the perch.
 */
#include "qel/perch_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/perch_path.h"
#include "platform/env.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;

// No member owns its data. The strings are literals, and the arrays behind the lists live as long
// as the table, which has static storage.
struct PerchCase {
  std::string_view name;
  // Without a value the parent comes from the name. An empty string is a given parent, and an
  // invalid one.
  std::optional<std::string_view> parent;
  PerchKind kind;
  // Components under the owlery; empty when no path is expected.
  std::initializer_list<std::string_view> under_owlery;
};

// In render-owl-w3 the suffix is -w and ASCII digits up to the end; cutting it off leaves the
// parent render-owl. Only the last suffix counts: x-w2-ostrel is an ostrel under x-w2, and x-w2
// itself is then placed flat in the owlery, not under x. A suffix with nothing before it, as in
// -w5, leaves the name plain, and case matters. In "a-w1\0"sv the NUL follows the digits, so the
// name is plain as well as invalid.
const PerchCase PERCH_CASES[] = {
    {"render-owl", {}, PerchKind::Plain, {"render-owl"}},
    {"render-owl-w3", {}, PerchKind::Numbered, {"render-owl", "nested", "render-owl-w3"}},
    {"a-wb-w12", {}, PerchKind::Numbered, {"a-wb", "nested", "a-wb-w12"}},
    {"a-w12x", {}, PerchKind::Plain, {"a-w12x"}},
    {"x-w", {}, PerchKind::Plain, {"x-w"}},
    {"-w5", {}, PerchKind::Plain, {"-w5"}},
    {"-w", {}, PerchKind::Plain, {"-w"}},
    {"render-owl-ostrel", {}, PerchKind::Ostrel, {"render-owl", "nested", "render-owl-ostrel"}},
    {"-ostrel", {}, PerchKind::Plain, {"-ostrel"}},
    {"-torve", {}, PerchKind::Plain, {"-torve"}},
    {"-kessa", {}, PerchKind::Plain, {"-kessa"}},
    {"x-torve", {}, PerchKind::Torve, {"x-torve"}},
    {"x-kessa", {}, PerchKind::Kessa, {"x-kessa"}},
    {"x-w2-ostrel", {}, PerchKind::Ostrel, {"x-w2", "nested", "x-w2-ostrel"}},
    {"x-ostrel-w1", {}, PerchKind::Numbered, {"x-ostrel", "nested", "x-ostrel-w1"}},
    {"X-OSTREL", {}, PerchKind::Plain, {"X-OSTREL"}},
    // An Arabic-Indic digit three (U+0663) is not an ASCII digit.
    {"x-w\xD9\xA3", {}, PerchKind::Plain, {"x-w\xD9\xA3"}},
    // Bytes that are not UTF-8 are still a usable name on this platform.
    {"owl-\xFF", {}, PerchKind::Plain, {"owl-\xFF"}},
    // Caller-given parents: used for nested kinds, ignored for the others.
    {"c-w1", "p", PerchKind::Numbered, {"p", "nested", "c-w1"}},
    {"c-ostrel", "p", PerchKind::Ostrel, {"p", "nested", "c-ostrel"}},
    {"c", "p", PerchKind::Plain, {"c"}},
    {"c-torve", "p", PerchKind::Torve, {"c-torve"}},
    {"c", "bad/parent", PerchKind::Plain, {"c"}},
    {"p-w1-w2", "q-w9", PerchKind::Numbered, {"q-w9", "nested", "p-w1-w2"}},
    // Invalid names, and nested names whose parent would be invalid.
    {"", {}, PerchKind::Plain, {}},
    {".", {}, PerchKind::Plain, {}},
    {"..", {}, PerchKind::Plain, {}},
    {"a/b", {}, PerchKind::Plain, {}},
    {"a\\b", {}, PerchKind::Plain, {}},
    {"a:b", {}, PerchKind::Plain, {}},
    {"a\0b"sv, {}, PerchKind::Plain, {}},
    {"a-w1\0"sv, {}, PerchKind::Plain, {}},
    {"..-w1", {}, PerchKind::Numbered, {}},
    {".-w1", {}, PerchKind::Numbered, {}},
    {"..-ostrel", {}, PerchKind::Ostrel, {}},
    {"a/b-w1", {}, PerchKind::Numbered, {}},
    {"c-w1", "", PerchKind::Numbered, {}},
    {"c-w1", "..", PerchKind::Numbered, {}},
    {"c-w1", "p/q", PerchKind::Numbered, {}},
    {"c-ostrel", "p:q", PerchKind::Ostrel, {}},
    {"c-ostrel", "p\0"sv, PerchKind::Ostrel, {}},
    // The registry's own files in the owlery, as perches and as parents.
    {".registry", {}, PerchKind::Plain, {}},
    {".registry-wal", {}, PerchKind::Plain, {}},
    {".registry-shm", {}, PerchKind::Plain, {}},
    {".registry-journal", {}, PerchKind::Plain, {}},
    {".registry-w1", {}, PerchKind::Numbered, {}},
    {".registry-ostrel", {}, PerchKind::Ostrel, {}},
    {".registry-wal-w2", {}, PerchKind::Numbered, {}},
    {".registry-shm-ostrel", {}, PerchKind::Ostrel, {}},
    {"c-w1", ".registry-journal", PerchKind::Numbered, {}},
    {"c", ".registry", PerchKind::Plain, {"c"}},
    // Only the exact names: neighbours are ordinary perches.
    {".Registry", {}, PerchKind::Plain, {".Registry"}},
    {".registry-wal2", {}, PerchKind::Plain, {".registry-wal2"}},
    {"x.registry", {}, PerchKind::Plain, {"x.registry"}},
    {".registry ", {}, PerchKind::Plain, {".registry "}},
    {".registry-torve", {}, PerchKind::Torve, {".registry-torve"}},
    {".registry-w1-ostrel",
     {},
     PerchKind::Ostrel,
     {".registry-w1", "nested", ".registry-w1-ostrel"}},
};

TEST(PerchPath, KindAndDirectoryOfEachName) {
  Sandbox home;
  test::set_env_var("QEL_HOME", home.path().string());
  const fs::path owlery = home.path() / "owlery";

  for (const PerchCase& c : PERCH_CASES) {
    SCOPED_TRACE("name \"" + std::string(c.name) + "\", parent " +
                 (c.parent ? "\"" + std::string(*c.parent) + "\"" : "none"));
    // The kind is checked for refused names too, as it depends on the suffix alone: ..-w1 is
    // Numbered although its parent .. gives it no path.
    EXPECT_EQ(perch_kind(c.name), c.kind);

    std::optional<fs::path> got = perch_dir(c.name, c.parent);
    if (c.under_owlery.size() == 0) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    fs::path want = owlery;
    // Each part goes through path_from_utf8, so that owl- followed by the byte FF gets the native
    // form of this platform.
    for (std::string_view part : c.under_owlery) want /= path_from_utf8(part);
    ASSERT_TRUE(got.has_value());
    // Path equality compares element by element and would overlook a doubled separator; the native
    // strings must match exactly.
    EXPECT_EQ(got->native(), want.native());
    EXPECT_FALSE(fs::exists(*got)) << "the perch directory itself is left to the spool";
  }
}

TEST(PerchPath, ValidityRule) {
  EXPECT_TRUE(is_valid_perch_name("render-owl"));
  // Only one and two dots have a special meaning as a path component, so three dots are an
  // ordinary name.
  EXPECT_TRUE(is_valid_perch_name("..."));
  EXPECT_TRUE(is_valid_perch_name(".hidden"));
  EXPECT_TRUE(is_valid_perch_name(" "));
  // The sv suffix keeps the full length, so "x\0"sv is a name of two bytes. As a plain C string it
  // would end at the NUL and pass as x.
  for (std::string_view bad :
       {""sv, "."sv, ".."sv, "/"sv, "a/"sv, "\\x"sv, "c:"sv, "\0"sv, "x\0"sv})
    EXPECT_FALSE(is_valid_perch_name(bad)) << "name of " << bad.size() << " bytes";
}

TEST(PerchPath, InvalidNameCreatesNothing) {
  Sandbox tmp;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());

  // The three refusals differ: a separator in the name, a parent .. derived from the name, and a
  // given parent that climbs out although c-w1 itself is valid.
  EXPECT_EQ(perch_dir("a/b"), std::nullopt);
  EXPECT_EQ(perch_dir("..-w1"), std::nullopt);
  EXPECT_EQ(perch_dir("c-w1", "../escape"), std::nullopt);
  EXPECT_FALSE(fs::exists(home)) << "not even the home may be created for a refused name";
}

TEST(PerchPath, ValidNameCreatesOwleryButNotThePerch) {
  Sandbox tmp;
  // Both a and b are missing, so the call has to make the whole chain down to the owlery.
  const fs::path home = tmp.path() / "a" / "b";
  test::set_env_var("QEL_HOME", home.string());

  std::optional<fs::path> dir = perch_dir("render-owl-w3");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(home / "owlery"));
  EXPECT_FALSE(fs::exists(home / "owlery" / "render-owl"));
}

TEST(PerchPath, PerchDirInPlacesUnderTheOwleryGivenAndCreatesNothing) {
  Sandbox tmp;
  const fs::path home = tmp.path() / "home";
  test::set_env_var("QEL_HOME", home.string());
  // QEL_HOME points somewhere else than the owlery passed in, so a result or a new directory under
  // home would show that the environment had been used. The final emptiness check covers both
  // places.
  const fs::path owlery = tmp.path() / "elsewhere";
  EXPECT_EQ(perch_dir_in(owlery, "render-owl"), owlery / "render-owl");
  EXPECT_EQ(perch_dir_in(owlery, "render-owl-w3"),
            owlery / "render-owl" / "nested" / "render-owl-w3");
  // The given parent p wins over c, which the name alone would yield.
  EXPECT_EQ(perch_dir_in(owlery, "c-w1", "p"), owlery / "p" / "nested" / "c-w1");
  EXPECT_EQ(perch_dir_in(owlery, "a/b"), std::nullopt);
  EXPECT_EQ(perch_dir_in(owlery, "..-w1"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(PerchPath, NestedPerchDirJoinsParentNestedAndName) {
  Sandbox home;
  test::set_env_var("QEL_HOME", home.path().string());
  // The parent's own suffix is not followed: p-w1 sits directly in the owlery, not in the nested
  // directory of p.
  EXPECT_EQ(nested_perch_dir("p-w1", "c-ostrel").native(),
            (home.path() / "owlery" / "p-w1" / "nested" / "c-ostrel").native());
}

}  // namespace
}  // namespace qel
