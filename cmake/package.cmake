# The packages a user installs, made with `cpack` in a build directory.
#
# On Debian, two .deb packages as Debian ships its own: qel (the command,
# its manual page and completions) and libqel-dev (the static library, the
# headers, the CMake package and qel.pc). packaging/build-deb.sh makes them
# from a build tree configured for them: installed under /usr, which gives
# the multiarch library directory; Debian's hardening flags; Debian's shared
# SQLite and libstdc++. cpack refuses the DEB generator in a tree whose
# prefix is not /usr (cmake/cpack-project.cmake).
#
# On Windows, a zip of the installed tree: qel.exe, the library, the
# headers, README.md and LICENSE.
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "the qel developers")
set(CPACK_PACKAGE_CONTACT "qel developers <qel-dev@lists.qel.dev>")
set(CPACK_PACKAGE_FILE_NAME "qel-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_QEL_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL qel dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE qel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # The summary, then the extended description: lines within 80 columns.
  set(qel_about
      "qel delivers messages to AI coding agents, called owls, for one user:\n"
      "live over TCP to an owl's registered receiver, else into a SQLite spool\n"
      "in the owl's perch, which the agent reads when it is ready.\n")
  set(CPACK_DEBIAN_QEL_PACKAGE_NAME qel)
  set(CPACK_DEBIAN_QEL_PACKAGE_SECTION utils)
  string(CONCAT CPACK_DEBIAN_QEL_DESCRIPTION
      "per-user messaging for AI coding agents\n" ${qel_about} "\n"
      "This package holds the qel command, with its manual page and its bash,\n"
      "zsh and fish completions. It sends, receives and lists messages, serves\n"
      "them to an agent host as a Model Context Protocol server, and shows\n"
      "what waits for each owl.")
  set(CPACK_DEBIAN_QEL_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqel-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
      "per-user messaging for AI coding agents - development files\n" ${qel_about} "\n"
      "This package holds the static library libqel with its C++23 headers,\n"
      "the CMake package (find_package(qel), target qel::qel) and qel.pc for\n"
      "pkg-config.")
  # The library links SQLite, and both its CMake package and qel.pc ask for
  # SQLite's.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS libsqlite3-dev)

  # Each package's /usr/share/doc holds the machine-readable copyright file
  # and the changelog, compressed as Debian compresses it. A plain
  # `cmake --install` leaves them out: they belong to the packages alone.
  set(qel_debian_doc "${PROJECT_BINARY_DIR}/debian")
  add_custom_command(OUTPUT "${qel_debian_doc}/changelog.gz"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md
            -DOUTPUT=${qel_debian_doc}/changelog -DSOURCE=qel
            "-DMAINTAINER=${CPACK_PACKAGE_CONTACT}"
            -P "${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake"
    COMMAND gzip -9nf "${qel_debian_doc}/changelog"
    DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake"
    COMMENT "Writing the Debian changelog" VERBATIM)
  add_custom_target(qel_debian_changelog ALL DEPENDS "${qel_debian_doc}/changelog.gz")
  set(qel_debian_packages qel libqel-dev)
  foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL qel_debian_packages)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${qel_debian_doc}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()
include(CPack)
