// Any bytes as an owl id (and, when the first byte says so, a caller-given
// parent): perch_kind and perch_dir never crash, and every path perch_dir
// returns lies under the owlery, as owlery/<name> or
// owlery/<parent>/nested/<name>, with no component that is empty, "." or
// "..", or holds a NUL or a separator; nor does its first component name
// one of the registry's files beside the perches.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "qel/owlery.h"
#include "qel/perch_path.h"

namespace fs = std::filesystem;

namespace {

fs::path g_home;
fs::path g_owlery;

bool is_safe_component(const std::string& c) {
  return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string::npos &&
         c.find('/') == std::string::npos;
}

bool is_registry_file(const std::string& c) {
  return c == ".registry" || c == ".registry-wal" || c == ".registry-shm" ||
         c == ".registry-journal";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string home = (fs::temp_directory_path() / "qel-fuzz-perch-XXXXXX").string();
  if (!::mkdtemp(home.data())) __builtin_trap();
  g_home = home;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_home, ignored);
  });
  ::setenv("QEL_HOME", home.c_str(), 1);
  g_owlery = qel::owlery_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  bool give_parent = input.ConsumeBool();
  std::string parent = give_parent ? input.ConsumeRandomLengthString(64) : std::string();
  std::string name = input.ConsumeRemainingBytesAsString();

  qel::PerchKind kind = qel::perch_kind(name);
  bool nested = kind == qel::PerchKind::Numbered || kind == qel::PerchKind::Ostrel;
  std::optional<fs::path> dir =
      qel::perch_dir(name, give_parent ? std::optional<std::string_view>(parent) : std::nullopt);
  if (!dir) {
    // Only a bad name, or a bad parent of a nested perch, yields no path.
    if (qel::is_valid_perch_name(name) && !nested) __builtin_trap();
    return 0;
  }

  auto part = dir->begin();
  for (const fs::path& root : g_owlery) {
    if (part == dir->end() || *part != root) __builtin_trap();
    ++part;
  }
  std::vector<std::string> rest;
  for (; part != dir->end(); ++part) {
    if (!is_safe_component(part->string())) __builtin_trap();
    rest.push_back(part->string());
  }
  if (rest.empty() || rest.back() != name || is_registry_file(rest[0])) __builtin_trap();
  if (rest.size() == 1 && !nested) return 0;
  if (rest.size() != 3 || !nested || rest[1] != "nested") __builtin_trap();
  // The parent is the one given, else a proper prefix of the name.
  if (give_parent ? rest[0] != parent : !name.starts_with(rest[0] + "-")) __builtin_trap();
  return 0;
}
