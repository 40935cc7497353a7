# `cpack -G DEB` in the build folder (or scripts/package-deb.sh):
# vantrel-connect_<version>_<arch>.deb with the program (stripped), its
# manual page generated from its flag table and bash completion from its
# help listings, the
# systemd unit template vantrel-connect@.service with an example settings
# file, a logrotate file, the copyright file and the changelog. Depends comes from
# dpkg-shlibdeps.
set(VANTREL_PACKAGE_MAINTAINER "Vantrel Connect maintainers <connect@vantrel.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(VANTREL_PACKAGE_SUMMARY "client that lets cloud test devices reach your network")

set(debian_source ${CMAKE_CURRENT_LIST_DIR}/debian)
set(debian_build ${PROJECT_BINARY_DIR}/debian)
set(doc share/doc/vantrel-connect)
find_program(GZIP_PROGRAM gzip REQUIRED)

# Compressed as Debian wants them: best ratio, no name or time stamp inside.
# The page is written by a build tool from the flag table the help listings
# come from; its date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP VANTREL_MANPAGE_DATE "%Y-%m-%d" UTC)
add_custom_command(
  OUTPUT ${debian_build}/vantrel-connect.1.gz
  COMMAND vantrel-manpage ${VANTREL_PACKAGE_SUMMARY} ${debian_source}/description.txt ${VANTREL_MANPAGE_DATE}
          ${debian_build}/vantrel-connect.1
  COMMAND ${GZIP_PROGRAM} -9nf ${debian_build}/vantrel-connect.1
  DEPENDS vantrel-manpage ${debian_source}/description.txt
  COMMENT "Writing the manual page from the flag table"
  VERBATIM)
add_custom_command(
  OUTPUT ${debian_build}/vantrel-connect
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vantrel-connect> -DOUTPUT=${debian_build}/vantrel-connect
          -P ${debian_source}/completion.cmake
  DEPENDS vantrel-connect ${debian_source}/completion.cmake ${debian_source}/helptext.cmake
  COMMENT "Writing the bash completion from the help listings"
  VERBATIM)

string(TIMESTAMP VANTREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian_source}/changelog.in ${debian_build}/changelog @ONLY)
add_custom_command(
  OUTPUT ${debian_build}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${debian_build}/changelog
  DEPENDS ${debian_build}/changelog
  VERBATIM)

add_custom_target(debian_files ALL
  DEPENDS ${debian_build}/vantrel-connect.1.gz ${debian_build}/vantrel-connect ${debian_build}/changelog.gz)

# All symbols resolved at start, so the relocation tables can be made
# read-only (full RELRO), as Debian builds its programs.
target_link_options(vantrel-connect PRIVATE LINKER:-z,relro,-z,now)

install(TARGETS vantrel-connect RUNTIME DESTINATION bin)
install(FILES ${debian_build}/vantrel-connect.1.gz DESTINATION share/man/man1)
install(FILES ${debian_build}/vantrel-connect DESTINATION share/bash-completion/completions)
install(FILES ${debian_source}/copyright ${debian_build}/changelog.gz DESTINATION ${doc})
install(FILES ${debian_source}/example.env DESTINATION ${doc}/examples)
# Debian 12 keeps the units of packages in /lib (lintian insists).
install(FILES ${debian_source}/vantrel-connect@.service ${debian_source}/vantrel-connect-settings.service
        DESTINATION /lib/systemd/system)
install(PROGRAMS ${debian_source}/check-settings DESTINATION libexec/vantrel-connect)
install(FILES ${debian_source}/logrotate DESTINATION /etc/logrotate.d RENAME vantrel-connect)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-connect)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
file(READ ${debian_source}/description.txt description)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${VANTREL_PACKAGE_SUMMARY}\n${description}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_source}/postinst ${debian_source}/prerm ${debian_source}/postrm ${debian_source}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
