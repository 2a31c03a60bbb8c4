# The Debian package: `make package` or `cmake --build <build dir> --target package` writes
# <build dir>/ostrel_<version>_<arch>.deb. Its Depends line comes from dpkg-shlibdeps.
if(NOT TARGET ostrel)
  return()
endif()

install(TARGETS ostrel RUNTIME DESTINATION bin)
install(FILES packaging/ostrel.service DESTINATION /lib/systemd/system)
# The files under /etc are conffiles (packaging/conffiles): an upgrade keeps the edits.
install(FILES packaging/config.yaml DESTINATION /etc/ostrel)
install(FILES packaging/default DESTINATION /etc/default RENAME ostrel)
# The README and the pages it links, side by side as in the source tree so that the links hold.
install(FILES README.md DESTINATION share/doc/ostrel)
install(DIRECTORY docs DESTINATION share/doc/ostrel FILES_MATCHING PATTERN "*.md")
# For the people who model the processes: the Modeler's element template and the schema of a
# task's "config" header (ostrel render --check has its own copy built in).
install(FILES packaging/element-templates/ostrel-mqtt.json
        DESTINATION share/ostrel/element-templates)
install(FILES packaging/task-config.schema.json DESTINATION share/ostrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zeebe job worker that publishes workflow tasks over MQTT")
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <ostrel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd in the maintainer script; merged with what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
