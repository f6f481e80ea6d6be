# What `cmake --install` puts under the prefix, in two components:
#   runtime: the tools, the static DIO library with its header and the C++
#            API's header, a CMake package and pkg-config files, man pages;
#   sim:     the device simulator for development and tests (the iosim
#            command and its preload library), never needed in production.
include(CMakePackageConfigHelpers)

install(TARGETS pinstate wiremode pinwatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT runtime)
install(TARGETS dio diocxx EXPORT lineioTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lineio)
install(EXPORT lineioTargets NAMESPACE lineio:: DESTINATION ${config_dir} COMPONENT runtime)
configure_package_config_file(cmake/lineioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lineioConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lineioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lineioConfig.cmake
              ${PROJECT_BINARY_DIR}/lineioConfigVersion.cmake
        DESTINATION ${config_dir} COMPONENT runtime)

# The .pc file finds its prefix from where it lies, so any prefix works.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/lineio.pc.in ${PROJECT_BINARY_DIR}/lineio.pc @ONLY)
configure_file(cmake/lineio-cxx.pc.in ${PROJECT_BINARY_DIR}/lineio-cxx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lineio.pc ${PROJECT_BINARY_DIR}/lineio-cxx.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)

install(FILES docs/man/pinstate.1 docs/man/wiremode.1 docs/man/pinwatch.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES docs/man/dio.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT runtime)

# The preload library in a directory of its own, off the linker's path, so
# nothing links or loads it but iosim.
install(TARGETS iosim_command RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
install(TARGETS iosim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/lineio COMPONENT sim)
install(FILES docs/man/iosim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
