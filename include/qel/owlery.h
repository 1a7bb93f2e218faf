#ifndef QEL_OWLERY_H_
#define QEL_OWLERY_H_

// Where the qel home and its owlery lie. Nothing is cached: every call reads
// the environment and the disk again, so a changed QEL_HOME takes effect at
// the next call.

#include <filesystem>


namespace qel {

// The qel home: QEL_HOME when set (present, valid Unicode, not empty), used
// verbatim; else the platform's default home (home_rules.h). On POSIX the
// whole way to it is checked first, as sshd checks a home (made absolute
// for the check alone; the path returned is as given): every directory and
// link on the way belongs to the user or root; every directory above the
// home is writable by no one else unless sticky (as /tmp, whose entries
// others cannot rename), and the home itself is writable by no one else.
// A link of the user's is followed, and its target checked the same way;
// another's is not. Each missing directory is made on the way (mode 0700)
// and checked as it is then found; an existing entry of any type, a file
// too, is returned as it is.
// Fatal when it cannot be made ("Failed to create QEL_HOME directory",
// "Failed to create qel home directory", or the rule's own message), and
// when others may change it: "Refusing the qel home <path>, which other
// users may change[ through <entry>]: <owner, group and mode>: <why>;
// <advice>".
std::filesystem::path qel_home_dir();

// qel_home_dir() joined with "owlery", made (and checked) as the home is.
// Fatal "Failed to create owlery directory" when it cannot be made, and
// "Refusing the owlery <path>, ..." when others may change it.
std::filesystem::path owlery_dir();

// The paths qel_home_dir() and owlery_dir() would give, creating nothing
// and checking nothing: for callers that only look. Fatal only where
// resolving is (the platform rule's own message, e.g. "HOME must be set:
// NotPresent").
std::filesystem::path qel_home_path();
std::filesystem::path owlery_path();

// owlery_path(), once the home and the owlery pass the checks of
// qel_home_dir() and owlery_dir(); creates nothing. What does not exist
// yet is not refused (the directories above it are checked all the same),
// and a way that cannot be looked at is left to fail where it is used.
// Fatal as owlery_path() is, and with "Refusing the qel home ..." or
// "Refusing the owlery ..." when others may change them.
std::filesystem::path checked_owlery_path();

// Checks `perch`, a directory under owlery_path() (perch_dir_in gives it),
// as checked_owlery_path() checks the owlery, every directory from the
// home down to it included; creates nothing. Fatal as checked_owlery_path()
// is, and with "Refusing the perch <perch>, ..." when others may change it.
void check_perch_path(const std::filesystem::path& perch);

}  // namespace qel

#endif  // QEL_OWLERY_H_
