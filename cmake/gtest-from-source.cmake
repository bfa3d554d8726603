# GoogleTest for a cross build: the host's libgtest is of the host's architecture, so the sources
# Debian's googletest package ships are built with the target's compiler instead. Sets GTest_FOUND
# and GoogleTest's own GTest::gtest, GTest::gmock, ... as find_package(GTest) does.
set(TESKIMGNET_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources used for cross builds")
if(EXISTS ${TESKIMGNET_GTEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK ON)
  add_subdirectory(${TESKIMGNET_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    # Our warning flags (and -Werror) are for our code, not theirs.
    set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS "")
  endforeach()
  set(GTest_FOUND TRUE)
  message(STATUS "GoogleTest built from ${TESKIMGNET_GTEST_SOURCE} for the target")
else()
  set(GTest_FOUND FALSE)
endif()
