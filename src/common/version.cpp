#include "qel/version.h"

#include <sqlite3.h>

#include "qel_build_commit.h"  // generated at every build: QEL_BUILD_COMMIT

namespace qel {

std::string_view version() { return QEL_VERSION; }

std::string_view build_commit() { return QEL_BUILD_COMMIT; }

std::string_view sqlite_version() { return sqlite3_libversion(); }

}  // namespace qel
