# The library as an installed package: its public headers, the CMake
# package (find_package(qel CONFIG), target qel::qel) and qel.pc for
# pkg-config. Both are relocatable: they find the prefix from where they lie.
include(CMakePackageConfigHelpers)

set(QEL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qel")
set(QEL_CONFIG_DEPENDENCIES "find_dependency(Threads)")
set(QEL_PC_REQUIRES "")
set(QEL_PC_LIBS "-L\${libdir} -lqel")
if(TARGET qel_sqlite3)
  # The SQLite compiled from the amalgamation goes with the library.
  set_target_properties(qel_sqlite3 PROPERTIES EXPORT_NAME sqlite3)
  install(TARGETS qel_sqlite3 EXPORT qelTargets)
  install(FILES "${QEL_SQLITE_AMALGAMATION_DIR}/sqlite3.h"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  string(APPEND QEL_PC_LIBS " -lqel_sqlite3")
else()
  string(PREPEND QEL_CONFIG_DEPENDENCIES "find_dependency(SQLite3)\n")
  set(QEL_PC_REQUIRES "sqlite3")
endif()
if(WIN32)
  string(APPEND QEL_PC_LIBS " -lws2_32")
endif()
string(STRIP "${QEL_PC_LIBS} ${CMAKE_THREAD_LIBS_INIT}" QEL_PC_LIBS)

install(TARGETS qel EXPORT qelTargets)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/qel" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.h")
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION "${QEL_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/qelConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/qelConfig.cmake"
                              INSTALL_DESTINATION "${QEL_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qelConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qelConfig.cmake" "${PROJECT_BINARY_DIR}/qelConfigVersion.cmake"
        DESTINATION "${QEL_INSTALL_CMAKEDIR}")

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
install(FILES "${PROJECT_BINARY_DIR}/qel.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
