# Install layout and Debian package of the server:
#   bin/KorvalinVoIP                                  (installed in CMakeLists.txt)
#   lib/systemd/system/korvalin-voip.service
#   lib/sysctl.d/50-korvalin-voip.conf                (net.core.rmem_max for the receive buffer)
#   share/man/man1/KorvalinVoIP.1.gz                  (help2man from --help and KorvalinVoIP.h2m)
#   share/doc/korvalin-voip/{README.md,copyright,changelog.gz,examples/korvalin-voip.default}
#   share/doc/korvalin-voip/docs/{*.md,*.png}          (the pages the README links, beside it as in the sources)
# `cmake --build <dir> --target package` builds the .deb (CPack); scripts/package
# does so from a Release build.

set(KORVALIN_PACKAGE_NAME korvalin-voip)
set(KORVALIN_PACKAGE_MAINTAINER "KorvalinVoIP maintainers <maintainers@users.noreply.c-seed-adaced10.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(KORVALIN_DOCDIR share/doc/${KORVALIN_PACKAGE_NAME})
set(KORVALIN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KORVALIN_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# The unit names the binary where this install puts it: the prefix is only
# known when the install runs (cmake --install --prefix, or /usr inside CPack).
install(CODE "
  set(KORVALIN_UNIT_BINARY \"\${CMAKE_INSTALL_PREFIX}/bin/KorvalinVoIP\")
  configure_file(\"${KORVALIN_PACKAGING_DIR}/korvalin-voip.service.in\"
                 \"${KORVALIN_PACKAGING_OUT}/korvalin-voip.service\" @ONLY)
")
install(FILES ${KORVALIN_PACKAGING_OUT}/korvalin-voip.service DESTINATION lib/systemd/system)
# The limit on a socket's receive buffer, raised so that the server gets what
# it asks for; applied by postinst and at every boot.
install(FILES ${KORVALIN_PACKAGING_DIR}/korvalin-voip.sysctl DESTINATION lib/sysctl.d RENAME 50-korvalin-voip.conf)

# The manual page: help2man reads --help of the built binary (through a wrapper
# that gives the usage line and the options their headings) and adds the
# sections of KorvalinVoIP.h2m, so the options it lists are those of --help.
find_program(KORVALIN_HELP2MAN help2man)
find_program(KORVALIN_GZIP gzip)
if(KORVALIN_HELP2MAN AND KORVALIN_GZIP)
  file(GENERATE OUTPUT ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP
       CONTENT "#!/bin/sh\nexec '${KORVALIN_PACKAGING_DIR}/help-for-man' '$<TARGET_FILE:KorvalinVoIP>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(
    OUTPUT ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1 ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1.gz
    COMMAND ${KORVALIN_HELP2MAN} --no-info --section=1 --manual "User Commands" --source "KorvalinVoIP"
            --include=${KORVALIN_PACKAGING_DIR}/KorvalinVoIP.h2m
            --output=${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1 ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP
    COMMAND ${KORVALIN_GZIP} -9nc ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1 > ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1.gz
    DEPENDS KorvalinVoIP ${KORVALIN_PACKAGING_DIR}/KorvalinVoIP.h2m ${KORVALIN_PACKAGING_DIR}/help-for-man
    COMMENT "Manual page KorvalinVoIP(1)"
    VERBATIM)
  add_custom_target(korvalin_man ALL DEPENDS ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1.gz)
  install(FILES ${KORVALIN_PACKAGING_OUT}/KorvalinVoIP.1.gz DESTINATION share/man/man1)
else()
  message(WARNING "help2man or gzip not found: no manual page is built or installed (scripts/deps installs them)")
endif()

# Debian wants a copyright file and a changelog beside the README. The
# changelog has an entry for each version, newest first, written by hand in
# changelog.in (only the maintainer is filled in here); its first entry must
# be this version's, so that a raised version comes with what it changes.
# The version has no Debian revision: the package is native and its
# changelog is changelog.gz, not changelog.Debian.gz.
file(STRINGS ${KORVALIN_PACKAGING_DIR}/changelog.in KORVALIN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KORVALIN_CHANGELOG_TOP MATCHES "^${KORVALIN_PACKAGE_NAME} \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog.in does not begin with an entry of ${KORVALIN_PACKAGE_NAME}: "
                      "'${KORVALIN_CHANGELOG_TOP}'")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog.in begins with version ${CMAKE_MATCH_1}, but the project's version "
                      "is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
configure_file(${KORVALIN_PACKAGING_DIR}/changelog.in ${KORVALIN_PACKAGING_OUT}/changelog @ONLY)
if(KORVALIN_GZIP)
  add_custom_command(
    OUTPUT ${KORVALIN_PACKAGING_OUT}/changelog.gz
    COMMAND ${KORVALIN_GZIP} -9nc ${KORVALIN_PACKAGING_OUT}/changelog > ${KORVALIN_PACKAGING_OUT}/changelog.gz
    DEPENDS ${KORVALIN_PACKAGING_OUT}/changelog
    VERBATIM)
  add_custom_target(korvalin_changelog ALL DEPENDS ${KORVALIN_PACKAGING_OUT}/changelog.gz)
  install(FILES ${KORVALIN_PACKAGING_OUT}/changelog.gz DESTINATION ${KORVALIN_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${KORVALIN_PACKAGING_DIR}/copyright DESTINATION ${KORVALIN_DOCDIR})
# The pages the README links (among them the one the manual page sends its
# reader to: docs/running.md) and the images they show, in docs/ beside the
# README as in the sources, so that the README's relative links and theirs
# hold.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${KORVALIN_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${KORVALIN_PACKAGING_DIR}/korvalin-voip.default DESTINATION ${KORVALIN_DOCDIR}/examples)

# CPack: one .deb, installed under /usr, with the shared libraries' packages
# as dependencies (dpkg-shlibdeps) and a stripped binary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KORVALIN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVALIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SIP registrar and call relay for phones on a local network")
set(CPACK_DEBIAN_PACKAGE_NAME ${KORVALIN_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVALIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcrypto (passwords: MD5 digests, the nonces' HMAC and random secret),
# named as well as found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"KorvalinVoIP registers desk phones and soft phones under their numbers and
relays every SIP message of a call between two of them over UDP and IPv4,
keeping one session per call; the audio goes from phone to phone. Numbers
can be given passwords (SIP digest authentication, MD5), kept as digests in
its registry file.

The package holds the server, a hardened systemd unit (korvalin-voip.service,
enabled and started on install; it serves every address of the machine on
port 5060 unless /etc/default/korvalin-voip says otherwise), a sysctl file
that lets its socket have the receive buffer it asks for, and the manual page
KorvalinVoIP(1).")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KORVALIN_PACKAGING_DIR}/postinst ${KORVALIN_PACKAGING_DIR}/prerm ${KORVALIN_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
