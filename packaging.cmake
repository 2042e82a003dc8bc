# Install and package: the binary and its manual page, as a .deb that a
# distribution would take (copyright file, stripped binary, compressed manual).
include(GNUInstallDirs)
install(TARGETS kavex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(KAVEX_GZIP gzip)
if(KAVEX_GZIP)
  set(KAVEX_MANUAL ${CMAKE_BINARY_DIR}/kavex.1.gz)
  add_custom_command(OUTPUT ${KAVEX_MANUAL}
    COMMAND ${KAVEX_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/doc/kavex.1 > ${KAVEX_MANUAL}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/kavex.1 VERBATIM)
  add_custom_target(kavex_manual ALL DEPENDS ${KAVEX_MANUAL})
  install(FILES ${KAVEX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES doc/kavex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kavex)
# Where bash-completion looks for a command's completion.
install(FILES completion/kavex DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(KAVEX_GZIP)
  set(KAVEX_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${KAVEX_CHANGELOG}
    COMMAND ${KAVEX_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/debian/changelog > ${KAVEX_CHANGELOG}
    DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog VERBATIM)
  add_custom_target(kavex_changelog ALL DEPENDS ${KAVEX_CHANGELOG})
  install(FILES ${KAVEX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kavex)
endif()

# Whoever builds the package names its maintainer.
set(KAVEX_MAINTAINER "KAVEX developers <developers@kavex.invalid>" CACHE STRING
    "The maintainer named in the .deb (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KAVEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The summary line comes from the project; this is the paragraph below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "KAVEX encrypts one file into a container and restores it, and encrypts or\ndecrypts a whole FAT drive (a disk image or a block device) in place. Its\ncipher is a 64-bit DES-style block cipher with its own bit numbering, key\nschedule, S-box addressing and P table, in ECB or CBC mode; keys are typed\nas text.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
find_program(KAVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KAVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(KAVEX_RUNTIME_LINKED_IN)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")  # the C++ runtime is linked in
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
  endif()
endif()
include(CPack)
