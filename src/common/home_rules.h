#ifndef QEL_COMMON_HOME_RULES_H_
#define QEL_COMMON_HOME_RULES_H_

// The two rules for the qel home when QEL_HOME is not set. Both are portable
// code, so both are built and tested everywhere; qel_home_dir() picks the
// one of the platform it runs on.

#include <filesystem>

#include "platform/env.h"

namespace qel {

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

#endif  // QEL_COMMON_HOME_RULES_H_
