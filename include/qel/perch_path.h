#ifndef QEL_PERCH_PATH_H_
#define QEL_PERCH_PATH_H_

// Perch names (owl ids, UTF-8 compared byte for byte) and their directories
// under the owlery. Numbered and Ostrel perches nest one level deep under
// their parent's "nested" directory; the others lie in the owlery itself.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qel {

enum class PerchKind { Numbered, Ostrel, Torve, Kessa, Plain };

// Classifies `name` by its ending; touches nothing on disk.
PerchKind perch_kind(std::string_view name);

// True for a name that is not empty, not "." or "..", holds no '/', '\\',
// ':' or NUL byte, and is none of the registry's files ".registry",
// ".registry-wal", ".registry-shm" and ".registry-journal" (byte for byte).
bool is_valid_perch_name(std::string_view name);

// The directory of perch `name`. Nested kinds go under `parent` when given,
// else under the parent derived from the name; other kinds ignore `parent`.
// Returns nullopt, touching nothing, when the name or the parent it would
// use is not valid. Otherwise calls owlery_dir() (which may create the home
// and the owlery, or be fatal); the perch directory itself is not created.
[[nodiscard]] std::optional<std::filesystem::path> perch_dir(
    std::string_view name, std::optional<std::string_view> parent = {});

// perch_dir's directory, under `owlery` as given: nothing is resolved,
// checked or created, for callers that only look.
[[nodiscard]] std::optional<std::filesystem::path> perch_dir_in(
    const std::filesystem::path& owlery, std::string_view name,
    std::optional<std::string_view> parent = {});

}  // namespace qel

#endif  // QEL_PERCH_PATH_H_
