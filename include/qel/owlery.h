#ifndef QEL_OWLERY_H_
#define QEL_OWLERY_H_

// Where the qel home and its owlery lie. Nothing is cached: every call reads
// the environment and the disk again, so a changed QEL_HOME takes effect at
// the next call.

#include <filesystem>


namespace qel {

// The qel home: QEL_HOME when set (present, valid Unicode, not empty), used
// verbatim; else the platform's default home (home_rules.h). Creates it with missing parents when
// it does not exist (an existing entry of any type is returned as is).
// Fatal ("Failed to create QEL_HOME directory", "Failed to create qel home
// directory", or the rule's own message) when it cannot.
std::filesystem::path qel_home_dir();

// qel_home_dir() joined with "owlery", created when missing.
// Fatal "Failed to create owlery directory" when it cannot be created.
std::filesystem::path owlery_dir();

// The paths qel_home_dir() and owlery_dir() would give, creating nothing:
// for callers that only look. Fatal only where resolving is (the platform
// rule's own message, e.g. "HOME must be set: NotPresent").
std::filesystem::path qel_home_path();
std::filesystem::path owlery_path();

}  // namespace qel

#endif  // QEL_OWLERY_H_
