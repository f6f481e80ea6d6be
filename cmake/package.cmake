# `cpack -G DEB` builds a Debian package from the same install rules.
set(CPACK_PACKAGE_NAME lineio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lineio")
set(CPACK_PACKAGE_CONTACT "lineio maintainers <maintainers@lineio.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "digital I/O and serial interface tools with a DIO library")
set(CPACK_PACKAGE_DESCRIPTION [=[
pinstate reads digital inputs and reads back or drives digital outputs
through /dev/dio. wiremode shows or switches the electrical interface of a
serial port between RS-232, RS-422 and RS-485. pinwatch prints a line or
runs a command for each change of the inputs. The static DIO library and
its header let applications read and drive the same lines and watch inputs
for changes.]=])
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
