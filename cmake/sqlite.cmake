# The SQLite that qel links, as the target SQLite::SQLite3 (see
# docs/sqlite.md).
#
# QEL_SQLITE=amalgamation compiles the pinned amalgamation that
# scripts/fetch-sqlite.sh fetches and checks, the same SQLite on Linux and
# Windows, built into every program. It is the default of a build of qel
# itself: the tests then run the SQLite that the release archive and the
# Windows zip carry, and a short command starts without resolving SQLite's
# symbols. QEL_SQLITE=system links the system's shared libsqlite3, as the
# Debian package does (Debian's policy: one copy of a library, updated by
# the distribution), and is the default when another project includes qel,
# so that the two share one SQLite::SQLite3. Windows has no system SQLite.
if(WIN32 OR PROJECT_IS_TOP_LEVEL)
  set(qel_sqlite_default amalgamation)
else()
  set(qel_sqlite_default system)
endif()
set(QEL_SQLITE ${qel_sqlite_default} CACHE STRING
    "The SQLite to link: amalgamation (the pinned source, built in) or system (shared libsqlite3)")
set_property(CACHE QEL_SQLITE PROPERTY STRINGS amalgamation system)
if(NOT QEL_SQLITE MATCHES "^(amalgamation|system)$")
  message(FATAL_ERROR "QEL_SQLITE is '${QEL_SQLITE}': amalgamation or system")
endif()
if(WIN32 AND QEL_SQLITE STREQUAL "system")
  message(FATAL_ERROR "QEL_SQLITE=system: Windows has no system SQLite; use amalgamation")
endif()

if(QEL_SQLITE STREQUAL "system")
  find_package(SQLite3 REQUIRED)
  return()
endif()

set(qel_sqlite_fetched_dir "${CMAKE_BINARY_DIR}/_deps/sqlite")
set(QEL_SQLITE_AMALGAMATION_DIR "${qel_sqlite_fetched_dir}" CACHE PATH
    "Directory holding sqlite3.c and sqlite3.h")
if(QEL_SQLITE_AMALGAMATION_DIR STREQUAL qel_sqlite_fetched_dir)
  # The build tree's own copy follows the pin at every configure (a copy
  # already checked costs nothing); npm's cache serves later trees offline.
  # A directory given from outside is used as it is.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh")
  find_program(QEL_BASH bash)
  if(QEL_BASH)
    execute_process(COMMAND "${QEL_BASH}" "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh"
                            "${QEL_SQLITE_AMALGAMATION_DIR}"
                    RESULT_VARIABLE qel_fetched)
    if(NOT qel_fetched EQUAL 0)
      message(FATAL_ERROR "scripts/fetch-sqlite.sh could not put the pinned SQLite into "
                          "${QEL_SQLITE_AMALGAMATION_DIR}; or configure with -DQEL_SQLITE=system")
    endif()
  endif()
endif()
if(NOT EXISTS "${QEL_SQLITE_AMALGAMATION_DIR}/sqlite3.c")
  message(FATAL_ERROR "No pinned sqlite3.c in ${QEL_SQLITE_AMALGAMATION_DIR}: run "
                      "scripts/fetch-sqlite.sh ${QEL_SQLITE_AMALGAMATION_DIR}, "
                      "or configure with -DQEL_SQLITE=system")
endif()

add_library(qel_sqlite3 STATIC "${QEL_SQLITE_AMALGAMATION_DIR}/sqlite3.c")
# Debian's own choices, so that a database written here holds the bytes
# that Debian's libsqlite3 would write (SECURE_DELETE zeroes what a delete
# frees) and accepts the same statements; its extensions (FTS, R-Tree,
# sessions, math functions), which qel uses none of, stay out, and so does
# loading extensions at run time.
target_compile_definitions(qel_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_SECURE_DELETE
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_USE_URI=1)
if(NOT WIN32)
  # What SQLite's configure finds on glibc. Without HAVE_FDATASYNC a commit
  # would call fsync, which also writes the file's times.
  target_compile_definitions(qel_sqlite3 PRIVATE
    HAVE_FDATASYNC=1
    HAVE_USLEEP=1
    HAVE_NANOSLEEP=1
    HAVE_LOCALTIME_R=1
    HAVE_GMTIME_R=1
    HAVE_STRERROR_R=1
    HAVE_POSIX_FALLOCATE=1
    HAVE_MALLOC_H=1
    HAVE_MALLOC_USABLE_SIZE=1
    HAVE_ISNAN=1
    HAVE_STDINT_H=1
    HAVE_INTTYPES_H=1
    HAVE_UNISTD_H=1)
  find_package(Threads REQUIRED)
  target_link_libraries(qel_sqlite3 PUBLIC Threads::Threads m)
endif()
target_compile_options(qel_sqlite3 PRIVATE -w)  # third-party code
target_include_directories(qel_sqlite3 SYSTEM PUBLIC
                           "$<BUILD_INTERFACE:${QEL_SQLITE_AMALGAMATION_DIR}>")
target_include_directories(qel_sqlite3 PUBLIC "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
add_library(SQLite::SQLite3 ALIAS qel_sqlite3)
