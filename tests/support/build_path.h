// Where the tests find the programs, libraries and files they use: named
// relative to the build directory, whose tests/ directory holds every test
// program. No absolute path is compiled into a test, so a compiler cache
// serves another clone of the project as well as this one.
#ifndef TESTS_BUILD_PATH_H
#define TESTS_BUILD_PATH_H

// The absolute path of `relative` (relative to the build directory); the
// text lives as long as the program.
const char *build_path(const char *relative);

#endif
