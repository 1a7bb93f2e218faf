#include "qel/perch_path.h"

#include <algorithm>

#include "common/perch_path.h"
#include "platform/env.h"
#include "qel/owlery.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NUMBERED_MARK = "-w";
constexpr std::string_view OSTREL_SUFFIX = "-ostrel";
constexpr std::string_view TORVE_SUFFIX = "-torve";
constexpr std::string_view KESSA_SUFFIX = "-kessa";

constexpr std::string_view REGISTRY_FILES[] = {".registry", ".registry-wal", ".registry-shm",
                                               ".registry-journal"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the last "-w" counts; an earlier one is never tried.
bool is_numbered(std::string_view name, std::size_t mark) {
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view digits = name.substr(mark + NUMBERED_MARK.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

// The suffix must leave at least one byte in front of it.
bool has_suffix_after_something(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

}  // namespace

PerchKind perch_kind(std::string_view name) {
  if (is_numbered(name, name.rfind(NUMBERED_MARK))) return PerchKind::Numbered;
  if (has_suffix_after_something(name, OSTREL_SUFFIX)) return PerchKind::Ostrel;
  if (has_suffix_after_something(name, TORVE_SUFFIX)) return PerchKind::Torve;
  if (has_suffix_after_something(name, KESSA_SUFFIX)) return PerchKind::Kessa;
  return PerchKind::Plain;
}

bool is_valid_perch_name(std::string_view name) {
  // A NUL would cut the name short on its way to the OS, so a message could
  // land in some other owl's perch.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return false;
  // The registry and its journals share the owlery with the perches: a perch
  // by one of these names would make every registry open fail.
  return std::find(std::begin(REGISTRY_FILES), std::end(REGISTRY_FILES), name) ==
         std::end(REGISTRY_FILES);
}

namespace {

// The perch's place relative to the owlery, or nullopt for a name or a
// parent that is not valid.
std::optional<fs::path> place_in_owlery(std::string_view name,
                                        std::optional<std::string_view> parent) {
  if (!is_valid_perch_name(name)) return std::nullopt;
  PerchKind kind = perch_kind(name);
  if (kind != PerchKind::Numbered && kind != PerchKind::Ostrel) return path_from_utf8(name);
  if (!parent) {
    parent = kind == PerchKind::Numbered ? name.substr(0, name.rfind(NUMBERED_MARK))
                                         : name.substr(0, name.size() - OSTREL_SUFFIX.size());
  }
  if (!is_valid_perch_name(*parent)) return std::nullopt;
  return path_from_utf8(*parent) / "nested" / path_from_utf8(name);
}

}  // namespace

std::optional<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  std::optional<fs::path> place = place_in_owlery(name, parent);
  if (!place) return std::nullopt;
  return owlery_dir() / *place;
}

std::optional<fs::path> perch_dir_in(const fs::path& owlery, std::string_view name,
                                     std::optional<std::string_view> parent) {
  std::optional<fs::path> place = place_in_owlery(name, parent);
  if (!place) return std::nullopt;
  return owlery / *place;
}

fs::path nested_perch_dir(std::string_view parent, std::string_view name) {
  return owlery_dir() / path_from_utf8(parent) / "nested" / path_from_utf8(name);
}

}  // namespace qel
