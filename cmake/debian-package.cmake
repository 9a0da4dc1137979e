# `make deb`: a Debian package of the menu and the scanner with their man pages, by CPack's DEB
# generator. The libraries they link (libclamav, libcrypto, ALSA, tinfo, the C++ runtime) become
# its dependencies through dpkg-shlibdeps; the ClamAV daemon and the signature updater are
# recommended rather than required, since the scanner also works without a daemon.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexamenu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode menu for checking drives for viruses, with its scanner")
# CPack puts the summary first and indents this under it; each line stays within 80 columns.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "vexamenu is a full-screen text-mode menu for checking drives and folders\n"
  "for viruses. It runs vexatron, the scanner that comes with it, which checks\n"
  "files with ClamAV's engine: through a running ClamAV daemon (clamd) when\n"
  "there is one, else with libclamav in its own process.")
include(${CMAKE_CURRENT_LIST_DIR}/deb-maintainer.cmake)
vexamenu_deb_maintainer(${CMAKE_SOURCE_DIR}/packaging/copyright CPACK_DEBIAN_PACKAGE_MAINTAINER)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "clamav-daemon, clamav-freshclam")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-man-pages.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
