#ifndef QEL_VERSION_H_
#define QEL_VERSION_H_

// What this build of qel is: fixed when it was compiled, except the SQLite
// version, which is the library's that is linked in.

#include <string_view>

namespace qel {

// The project's version, "MAJOR.MINOR.PATCH" (CMake's project(VERSION)).
// Never fails.
std::string_view version();

// The git commit the build was made from, abbreviated ("1a2b3c4d5e6f"),
// "-dirty" appended when tracked files differed from it. Empty when the
// build was not made from a git checkout of its own.
std::string_view build_commit();

// The version of the SQLite library linked in, as it reports it
// ("3.53.2"). Never fails.
std::string_view sqlite_version();

}  // namespace qel

#endif  // QEL_VERSION_H_
