#ifndef QEL_OWLERY_H_
#define QEL_OWLERY_H_

// Where the qel home and its owlery lie, and the checks that no other
// account may change the way to them. Every call reads the environment
// again. What a check passed is held open (POSIX) and what lies under it is
// opened through it: docs/design.md, the home and what is checked.

#include <filesystem>

namespace qel {

// The qel home (QEL_HOME, else the platform's default), made 0700 where
// missing. On success its path, as given, once the whole way to it passed
// the checks (POSIX). On failure fatal: "Failed to create QEL_HOME
// directory", "Failed to create qel home directory", the platform rule's
// own message, or "Refusing the qel home <path>, which other users may
// change[ through <entry>]: <owner, group and mode>: <why>; <advice>".
std::filesystem::path qel_home_dir();

// qel_home_dir() joined with "owlery", made and checked as the home is.
// On success its path. On failure fatal as qel_home_dir, or "Failed to
// create owlery directory", or "Refusing the owlery <path>, ...".
std::filesystem::path owlery_dir();

// The paths qel_home_dir() and owlery_dir() would give, for callers that
// only look: nothing made, nothing checked. On failure fatal with the
// platform rule's own message (e.g. "HOME must be set: NotPresent").
std::filesystem::path qel_home_path();
std::filesystem::path owlery_path();

// owlery_path(), checked as owlery_dir() checks it, creating nothing. On
// success the path (what does not exist yet is not refused, nor a way that
// cannot be looked at). On failure fatal as owlery_path(), or "Refusing the
// qel home ..." or "Refusing the owlery ..." when others may change them.
std::filesystem::path checked_owlery_path();

// Checks `perch`, a directory under owlery_path(), and every directory from
// the home down to it, as checked_owlery_path() does; creates nothing. On
// success returns, the perch held. On failure fatal as checked_owlery_path(),
// or "Refusing the perch <perch>, ..." when others may change it.
void check_perch_path(const std::filesystem::path& perch);

// check_perch_path without holding the perch: its files are then opened
// through the owlery held. For a look at every perch (qel status), which
// would otherwise hold a descriptor for each. Fails as check_perch_path.
void look_at_perch_path(const std::filesystem::path& perch);

// True when `path` lies in a directory checked above to which its path no
// longer leads (renamed, replaced, or no longer the user's alone), walked
// again at most once a second: a process that runs long then tells its user
// and stops. Never fails; false on Windows, whose opens go by path.
bool moved_since_checked(const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_OWLERY_H_
