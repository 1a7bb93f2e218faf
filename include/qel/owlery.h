#ifndef QEL_OWLERY_H_
#define QEL_OWLERY_H_

// Where the qel home and its owlery lie. Every call reads the environment
// again, so a changed QEL_HOME takes effect at the next call. What a check
// passed is held open for the rest of the process (on POSIX): the spool,
// the registry and the files of this library under it are opened through
// the directory checked, never by the path again, and a later call for the
// same path walks it anew only when it was last walked a second ago or
// more, or no longer leads to what is held.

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

// As check_perch_path, but without holding the perch: its files are then
// opened through the owlery held, in which only the user can rename. For a
// look at every perch (qel status), which would otherwise keep a descriptor
// open for each and run out of them past about a thousand owls.
void look_at_perch_path(const std::filesystem::path& perch);

// Whether `path` lies in a directory checked by the calls above to which
// its path no longer leads: renamed or replaced since, or no longer the
// user's alone. The opens under it keep going to the directory checked (or
// are refused); a process that runs long asks this to tell its user and
// stop. The way is walked again at most once a second. False on Windows,
// whose opens go by path.
bool moved_since_checked(const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_OWLERY_H_
