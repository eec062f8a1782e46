# GoogleTest compiled with the project's own toolchain, for cross builds where
# no prebuilt GTest for the target exists. Debian's googletest package puts
# the sources at /usr/src/googletest. Gives the same GTest:: targets as
# find_package(GTest).
set(CVNRV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${CVNRV_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${CVNRV_GOOGLETEST_SOURCE_DIR} (Debian: apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${CVNRV_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
