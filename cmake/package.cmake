# The packages a user installs, made with `cpack` in a build directory: a
# .deb on Debian (qel, its manual page and completions, and the library
# with its headers, CMake package and qel.pc), a zip on Windows (qel.exe,
# the library and the headers).
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "the qel developers")
set(CPACK_PACKAGE_CONTACT "the qel developers <qel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user messaging for AI coding agents")
set(CPACK_PACKAGE_DESCRIPTION
    "qel delivers messages to AI coding agents (owls): live over TCP to a registered receiver, else into a SQLite spool in the owl's perch, which the agent reads.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "qel-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The command needs the C library alone (libstdc++ and SQLite are built
  # in); building against the library needs SQLite's headers.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqlite3-dev")
endif()
include(CPack)
