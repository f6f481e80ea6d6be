# What `cmake --install` puts under the prefix: the tools, the static DIO
# library with its header, a CMake package and a pkg-config file, man pages.
include(CMakePackageConfigHelpers)

install(TARGETS pinstate wiremode pinwatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS dio EXPORT lineioTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lineio)
install(EXPORT lineioTargets NAMESPACE lineio:: DESTINATION ${config_dir})
configure_package_config_file(cmake/lineioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lineioConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lineioConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lineioConfig.cmake
              ${PROJECT_BINARY_DIR}/lineioConfigVersion.cmake
        DESTINATION ${config_dir})

# The .pc file finds its prefix from where it lies, so any prefix works.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/lineio.pc.in ${PROJECT_BINARY_DIR}/lineio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lineio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES docs/man/pinstate.1 docs/man/wiremode.1 docs/man/pinwatch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/dio.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
