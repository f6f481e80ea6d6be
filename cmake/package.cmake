# `cpack -G DEB` builds one Debian package per install component: lineio for
# production machines, lineio-sim (the simulator) for development machines.
set(CPACK_PACKAGE_NAME lineio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lineio")
set(CPACK_PACKAGE_CONTACT "lineio maintainers <maintainers@lineio.invalid>")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description below starts with its own summary line; an
# empty project-wide summary keeps CPack from putting the project's first.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENTS_ALL runtime sim)
if(TARGET lineio_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
if(TARGET lineio-modbusd)
  list(APPEND CPACK_COMPONENTS_ALL modbusd)
endif()
if(TARGET lineio-mqtt)
  list(APPEND CPACK_COMPONENTS_ALL mqtt)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME lineio)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [=[digital I/O and serial interface tools with a DIO library
pinstate reads digital inputs and reads back or drives digital outputs
through /dev/dio. wiremode shows or switches the electrical interface of a
serial port between RS-232, RS-422 and RS-485. pinwatch prints a line or
runs a command for each change of the inputs. The static DIO library and
its header let applications read and drive the same lines and watch inputs
for changes.]=])

set(CPACK_DEBIAN_SIM_PACKAGE_NAME lineio-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_DESCRIPTION [=[device simulator for developing lineio applications without the hardware
iosim runs programs with a user-space stand-in for /dev/dio and
/dev/ttyQ0..3 preloaded, and sets inputs, reads outputs, sets serial
interface codes and switches faults from the shell. For development and
test machines: never install it on a production machine.]=])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-lineio)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/python/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${LINEIO_PYTHON_NEXT_MINOR})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [=[Python module for the digital inputs and outputs of a lineio computer
import lineio reads inputs, reads back and drives outputs through /dev/dio,
and watches inputs with callbacks or with an event queue that works with
select and asyncio.]=])

set(CPACK_DEBIAN_MODBUSD_PACKAGE_NAME lineio-modbusd)
set(CPACK_DEBIAN_MODBUSD_PACKAGE_SECTION net)
# The maintainer scripts run addgroup.
set(CPACK_DEBIAN_MODBUSD_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_MODBUSD_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/modbusd/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/modbusd/conffiles)
set(CPACK_DEBIAN_MODBUSD_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_MODBUSD_DESCRIPTION [=[Modbus TCP server of the digital inputs and outputs of a lineio computer
lineio-modbusd serves the four digital inputs as discrete inputs and the
four digital outputs as coils, with a systemd unit that runs it as an
unprivileged user. Loopback only and read-only until told otherwise.]=])

set(CPACK_DEBIAN_MQTT_PACKAGE_NAME lineio-mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/mqtt/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/mqtt/conffiles)
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_MQTT_DESCRIPTION [=[MQTT bridge of the digital inputs and outputs of a lineio computer
lineio-mqtt publishes the four digital inputs and four digital outputs on an
MQTT broker as retained states, with input events, a last will and Home
Assistant discovery, and with a systemd unit that runs it as an unprivileged
user. Read-only until told otherwise.]=])

include(CPack)
