# Read by cpack before each generator runs. The Debian packages' paths come
# from the configured prefix: one other than /usr would put the library
# outside the multiarch directory, so such a tree makes no .deb.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QEL_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "This build tree installs under ${CPACK_QEL_CONFIGURED_PREFIX}, not /usr: "
                      "make the Debian packages with packaging/build-deb.sh")
endif()
