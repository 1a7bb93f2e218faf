# The library as an installed package: its public headers, the CMake
# package (find_package(qel CONFIG), target qel::qel) and qel.pc for
# pkg-config. Both are relocatable: they find the prefix from where they lie.
# The library's files form the component "dev", the command's "qel", the
# project's documents "doc": the Debian packages are made of the first two.
include(CMakePackageConfigHelpers)

# Directories the install makes on its way are 0755 whatever the umask of
# whoever installs or packages; files get their modes from the rules.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(QEL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qel")
set(QEL_CONFIG_DEPENDENCIES "find_dependency(Threads)")
set(QEL_PC_REQUIRES "")
set(QEL_PC_LIBS "-L\${libdir} -lqel")
set(QEL_INSTALL_LIBRARIES qel)
if(TARGET qel_sqlite3)
  # The SQLite compiled from the amalgamation goes with the library.
  set_target_properties(qel_sqlite3 PROPERTIES EXPORT_NAME sqlite3)
  # Its header stays out: no public header includes it, and include/ holds
  # qel/ alone.
  install(TARGETS qel_sqlite3 EXPORT qelTargets COMPONENT dev)
  list(APPEND QEL_INSTALL_LIBRARIES qel_sqlite3)
  string(APPEND QEL_PC_LIBS " -lqel_sqlite3")
  if(NOT WIN32)
    string(APPEND QEL_PC_LIBS " -lm")
  endif()
else()
  string(PREPEND QEL_CONFIG_DEPENDENCIES "find_dependency(SQLite3)\n")
  set(QEL_PC_REQUIRES "sqlite3")
endif()
if(WIN32)
  string(APPEND QEL_PC_LIBS " -lws2_32")
endif()
string(STRIP "${QEL_PC_LIBS} ${CMAKE_THREAD_LIBS_INIT}" QEL_PC_LIBS)

# A stripping install (`cmake --install --strip`, cpack) strips programs of
# their symbols but leaves static libraries as built, tens of megabytes of
# debug information in each. Both are stripped as Debian strips the files
# of its packages: the debug information and the compiler's .comment and
# .note sections go; a static library keeps the symbols a linker needs.
function(qel_install_strip target component)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QEL_STRIPPED "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
    set(QEL_STRIP_OPTIONS "")
  else()
    set(QEL_STRIPPED "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>")
    set(QEL_STRIP_OPTIONS "--strip-debug --enable-deterministic-archives")
  endif()
  string(CONFIGURE [[
    if(CMAKE_INSTALL_DO_STRIP)
      set(stripped "@QEL_STRIPPED@")
      if(NOT IS_ABSOLUTE "${stripped}")
        set(stripped "${CMAKE_INSTALL_PREFIX}/${stripped}")
      endif()
      execute_process(COMMAND "@CMAKE_STRIP@" @QEL_STRIP_OPTIONS@ --remove-section=.comment
                              --remove-section=.note "$ENV{DESTDIR}${stripped}"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()]] code @ONLY)
  install(CODE "${code}" COMPONENT ${component})
endfunction()

install(TARGETS qel EXPORT qelTargets COMPONENT dev)
foreach(library IN LISTS QEL_INSTALL_LIBRARIES)
  qel_install_strip(${library} dev)
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/qel" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION "${QEL_INSTALL_CMAKEDIR}" COMPONENT dev)

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/qelConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/qelConfig.cmake"
                              INSTALL_DESTINATION "${QEL_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qelConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qelConfig.cmake" "${PROJECT_BINARY_DIR}/qelConfigVersion.cmake"
        DESTINATION "${QEL_INSTALL_CMAKEDIR}" COMPONENT dev)

# qel.pc names its directories relative to its own (${pcfiledir}), so that
# `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH QEL_PC_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QEL_PC_PREFIX "${QEL_PC_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/qel.pc.in" "${PROJECT_BINARY_DIR}/qel.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qel.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT dev)

# The project's documents: beside qel.exe in a Windows tree, as Windows
# users look for them; in the documentation directory elsewhere.
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
                "${PROJECT_SOURCE_DIR}/CHANGELOG.md" DESTINATION . COMPONENT doc)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT doc)
endif()
