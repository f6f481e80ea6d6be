# Compiles through ccache where it is installed; on in the project's presets
# and off by default, so a distribution's or a user's own build never writes
# to a cache behind its back. A launcher given on the command line wins.
option(LINEIO_CCACHE "Compile through ccache when it is installed" OFF)
if(LINEIO_CCACHE)
  find_program(LINEIO_CCACHE_PROGRAM ccache)
  if(LINEIO_CCACHE_PROGRAM)
    # The tests share a precompiled header; ccache caches the compiles that
    # use one only with these sloppinesses (it hashes the header all the same).
    # Paths are hashed relative to the source tree, and the debug information
    # names none of it absolutely, so another clone of the project finds the
    # compiles of this one.
    foreach(lang C CXX)
      if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
        set(CMAKE_${lang}_COMPILER_LAUNCHER
          env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
          ${LINEIO_CCACHE_PROGRAM})
      endif()
    endforeach()
    add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
  endif()
endif()
