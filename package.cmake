# Read by cpack for each generator. The Debian package must stay out of the
# system's directories, where its programs would shadow the system's own.
if(CPACK_GENERATOR STREQUAL "DEB" AND
   NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/opt/dastrel")
    message(FATAL_ERROR "the Debian package installs under /opt/dastrel: "
        "configure with -DCMAKE_INSTALL_PREFIX=/opt/dastrel "
        "(the package preset does)")
endif()
