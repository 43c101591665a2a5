# Install layout, build information for the programs, manual pages and the Debian package.
# Included at the end of the top-level CMakeLists.txt, once every program target exists.
#
#   cmake --install build [--prefix P]     (default prefix /usr/local; the package uses /usr)
#     P/bin/kavlo-recognition-catalog, P/bin/kavlo-demo           the two tools people run
#     P/libexec/kavlo/kavlo-native-output-helper                  the three helpers a host starts
#     P/libexec/kavlo/kavlo-shazamkit-helper
#     P/libexec/kavlo/kavlo-system-audio-helper
#     P/share/man/man1/<program>.1.gz                             a manual page for each program
#     P/share/doc/kavlo-helpers/README.md, copyright               the user docs and licence texts
#   cpack -G DEB --config build/CPackConfig.cmake               kavlo-helpers_<version>_<arch>.deb
include(GNUInstallDirs)

set(KAVLO_HELPER_PROGRAMS kavlo-native-output-helper kavlo-shazamkit-helper
                          kavlo-system-audio-helper)
set(KAVLO_TOOL_PROGRAMS kavlo-recognition-catalog kavlo-demo)
set(KAVLO_INSTALL_HELPERDIR "${CMAKE_INSTALL_LIBEXECDIR}/kavlo")

# Build information every program may include as "kavlo/build_info.h": the version and where the
# helpers are installed (relative to the tools' folder, and as configured).
file(RELATIVE_PATH KAVLO_HELPERDIR_FROM_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${KAVLO_INSTALL_HELPERDIR}")
set(KAVLO_INSTALLED_HELPERDIR "${CMAKE_INSTALL_PREFIX}/${KAVLO_INSTALL_HELPERDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/kavlo/build_info.h @ONLY)
add_library(kavlo_build_info INTERFACE)
target_include_directories(kavlo_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
foreach(program IN LISTS KAVLO_HELPER_PROGRAMS KAVLO_TOOL_PROGRAMS)
  target_link_libraries(${program} PRIVATE kavlo_build_info)
endforeach()

install(TARGETS ${KAVLO_HELPER_PROGRAMS} RUNTIME DESTINATION ${KAVLO_INSTALL_HELPERDIR})
install(TARGETS ${KAVLO_TOOL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kavlo-helpers)

# Manual pages: man/<program>.1 carries @VERSION@, filled in here, and is compressed as Debian
# ships them.
find_program(KAVLO_GZIP gzip REQUIRED)
set(KAVLO_MAN_PAGES)
foreach(program IN LISTS KAVLO_HELPER_PROGRAMS KAVLO_TOOL_PROGRAMS)
  set(source ${PROJECT_SOURCE_DIR}/man/${program}.1)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${source} ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${KAVLO_GZIP} -9nf -k ${page}
                     DEPENDS ${page} ${source}
                     COMMENT "Compressing the manual page ${program}.1")
  list(APPEND KAVLO_MAN_PAGES ${page}.gz)
endforeach()
add_custom_target(kavlo_man_pages ALL DEPENDS ${KAVLO_MAN_PAGES})
install(FILES ${KAVLO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: dependencies from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavlo-helpers)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavlo")
set(KAVLO_PACKAGE_MAINTAINER "Kavlo helpers developers" CACHE STRING
    "The Debian package's Maintainer field (name <address>)")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "live-visuals host helpers: video output, music recognition, audio levels")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Three programs that a live-visuals desktop application starts as child
processes and talks to in newline-delimited JSON over standard input and
output: an SDL2/FFmpeg video output window with two decks, a microphone music
recogniser against a local catalog, and a system audio level tap. The helpers
are installed in /usr/libexec/kavlo/; kavlo-recognition-catalog (builds the
recogniser's catalog) and kavlo-demo (a small host showing all three at work)
are in /usr/bin/.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kavlo-demo runs these tools; they are not linked, so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, pulseaudio-utils, x11-apps, imagemagick")
# Hardware video decoding (VA-API) needs the driver of the machine's GPU; without one the
# output helper decodes in software.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mesa-va-drivers | intel-media-va-driver")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
