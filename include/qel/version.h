#ifndef QEL_VERSION_H_
#define QEL_VERSION_H_

// What this build of qel is: fixed when it was compiled, except the SQLite
// version, which is the library's that is linked in.

#include <string_view>

namespace qel {

// The project's version, "MAJOR.MINOR.PATCH" (CMake's project(VERSION)).
std::string_view version();

// The git commit the build was made from, abbreviated ("1a2b3c4d5e6f"),
// with "-dirty" appended when tracked files differed from it; empty when it
// was not built from a git checkout of its own.
std::string_view build_commit();

// The version of the SQLite library in use, as it reports it ("3.40.1").
std::string_view sqlite_version();

}  // namespace qel

#endif  // QEL_VERSION_H_
