# Run before anything is packaged: first of the install rules of `cmake --install`, and first by
# the release-archive target (cmake -P); QV_PACKAGING names which.
#
# A build with test hooks is refused: its program obeys the test variables of the updater and
# keeps WebKit's inspector variables. Only the packaging tests pass QUORVANE_PACKAGE_TEST_BUILD=1,
# and what they make of such a build is marked as a test build.
if(QV_TEST_HOOKS AND NOT "$ENV{QUORVANE_PACKAGE_TEST_BUILD}" STREQUAL "1")
  message(FATAL_ERROR "${QV_PACKAGING} refused: this build has test hooks (QUORVANE_TEST_HOOKS=ON) "
    "and is not a program for users. Make the build users run with `make run-build` and package "
    "build-run/ instead: `cmake --install build-run --prefix <prefix>` or "
    "`cmake --build build-run --target release-archive`.")
endif()

# The launcher's entry names the installed program by its full path: a prefix it cannot carry is
# refused before a single file is copied.
if(QV_PACKAGING STREQUAL "cmake --install")
  set(program "${CMAKE_INSTALL_PREFIX}/${QV_PROGRAM_FOLDER}/quorvane")
  if(program MATCHES "[\"`$\\\\%]")
    message(FATAL_ERROR "The install prefix ${CMAKE_INSTALL_PREFIX} holds a character a desktop "
      "entry's Exec line cannot carry; nothing was installed")
  endif()
endif()
