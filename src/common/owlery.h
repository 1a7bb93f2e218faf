#ifndef QEL_COMMON_OWLERY_H_
#define QEL_COMMON_OWLERY_H_

// Where the qel home and its owlery lie. Nothing is cached: every call reads
// the environment and the disk again, so a changed QEL_HOME takes effect at
// the next call.

#include <filesystem>

#include "common/env.h"

namespace qel {

// The qel home: QEL_HOME when set (present, valid Unicode, not empty), used
// verbatim; else default_home_dir(). Creates it with missing parents when
// it does not exist (an existing entry of any type is returned as is).
// Fatal ("Failed to create QEL_HOME directory", "Failed to create qel home
// directory", or the rule's own message) when it cannot.
std::filesystem::path qel_home_dir();

// qel_home_dir() joined with "owlery", created when missing.
// Fatal "Failed to create owlery directory" when it cannot be created.
std::filesystem::path owlery_dir();

// The Windows rule: LOCALAPPDATA\qel when LOCALAPPDATA is set and not empty,
// else USERPROFILE\AppData\Local\qel (an empty USERPROFILE gives the
// relative AppData\Local\qel). Fatal "LOCALAPPDATA or USERPROFILE must be set
// on Windows: NotPresent" or ": NotUnicode(<raw>)" when USERPROFILE is absent
// or not Unicode. Creates nothing.
std::filesystem::path windows_home_rule(const EnvLookup& env);

// The POSIX rule: $XDG_DATA_HOME/qel when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/qel. Fatal "HOME must be set: NotPresent" (or
// ": NotUnicode(<raw>)") when HOME is needed and absent or not Unicode; an
// empty HOME is used as it is. Creates nothing.
std::filesystem::path posix_home_rule(const EnvLookup& env);

}  // namespace qel

#endif  // QEL_COMMON_OWLERY_H_
