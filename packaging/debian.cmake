# The Debian package (cpack -G DEB): the program, its manual page gzipped, the licence as a
# machine-readable copyright file, the Debian changelog and a lintian override for the one tag
# that does not apply to a package outside Debian, so that lintian passes it.
# A plain `cmake --install` installs the program and the uncompressed manual page only: the
# files below belong to the "debian" component, which is excluded from it.

set(CHECKDIGIT_PACKAGE_MAINTAINER "checkdigit developers <checkdigit@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/checkdigit)
# The changelog's trailer and the copyright's contact name the maintainer too.
foreach(name changelog copyright)
  configure_file(packaging/${name} debian/${name} @ONLY)
endforeach()
# Debian policy: manual pages and changelogs compressed with gzip -9n (no name, no time
# stamp, so that the package is the same whenever it is built).
set(debianDocs)
foreach(pair "checkdigit.1;${CMAKE_CURRENT_BINARY_DIR}/checkdigit.1"
             "changelog.Debian;${CMAKE_CURRENT_BINARY_DIR}/debian/changelog")
  list(GET pair 0 name)
  list(GET pair 1 source)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/debian/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9n -c ${source} > ${output}
                     DEPENDS ${source}
                     COMMENT "Compressing ${name} for the Debian package")
  list(APPEND debianDocs ${output})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
add_custom_target(debian_docs ALL DEPENDS ${debianDocs})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/checkdigit.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
              ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright
        DESTINATION ${docdir} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME checkdigit
        COMPONENT debian EXCLUDE_FROM_ALL)

# Every directory of the package gets Debian's mode whatever the builder's umask, under which
# CPack makes them, so that the package is the same wherever it is built.
foreach(directory . ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATAROOTDIR} ${docdir}
        ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATAROOTDIR}/lintian
        ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides ${CMAKE_INSTALL_DATAROOTDIR}/doc)
  install(DIRECTORY DESTINATION ${directory} COMPONENT debian EXCLUDE_FROM_ALL
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_GENERATOR DEB)
# The package holds the program and the "debian" component, not the uncompressed page.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_CURRENT_BINARY_DIR};checkdigit;program;/"
    "${CMAKE_CURRENT_BINARY_DIR};checkdigit;debian;/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_NAME checkdigit)
set(CPACK_PACKAGE_CONTACT "${CHECKDIGIT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "append check digits to a list of product codes")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "checkdigit asks for the name of a text file of product codes, one a line, and\n"
    "replaces answer.txt in the working directory with every code followed by its\n"
    "modulo-10 check digit (weights 3 and 1 from the left). 11-digit UPC-A, 7-digit\n"
    "EAN-8 and 13-digit GTIN-14 data strings get their standard check digit.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
# The Debian revision: 1.0.0-1 is the first package of upstream version 1.0.0. The newest
# entry of packaging/changelog must name the same version; lintian does not check that.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(packageVersion ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog newestEntry LIMIT_COUNT 1)
string(FIND "${newestEntry}" "checkdigit (${packageVersion}) " at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "packaging/changelog: the newest entry is \"${newestEntry}\"; "
                      "add one for version ${packageVersion}")
endif()
# checkdigit_VERSION-REVISION_ARCH.deb, ARCH being what dpkg --print-architecture says, or, in a
# build for another machine, Debian's name for that machine's architecture.
if(CMAKE_CROSSCOMPILING)
  set(debianArchitectures "aarch64=arm64" "x86_64=amd64" "arm=armhf" "i686=i386")
  foreach(pair ${debianArchitectures})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 processor)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
      list(GET pair 1 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The same package whenever and wherever it is built: every time in it is that of the newest
# entry of packaging/changelog, as Debian's own builds take it (SOURCE_DATE_EPOCH, which CPack
# clamps the files' times to), unless the builder sets one; a clone, a tarball, and a machine
# without git all give the same bytes.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*  " "" changelogDate "${trailer}")
execute_process(COMMAND date -u -d "${changelogDate}" +%s OUTPUT_VARIABLE sourceDate
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE dateFailed ERROR_QUIET)
if(dateFailed OR NOT sourceDate MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packaging/changelog: the newest entry's date, \"${changelogDate}\", "
                      "does not read as a date")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/source-date.cmake
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${sourceDate})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/source-date.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/normalize-deb.cmake)
include(CPack)
