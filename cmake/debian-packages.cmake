# .deb packages with CPack, one per install component.
#
#   teskimgnet_deb_package(COMPONENT NAME SUMMARY DESCRIPTION [SECTION s] [DEPENDS d...]
#                          [CONTROL_EXTRA file...])
# declares that the files installed with COMPONENT make the package NAME. Call it from any
# directory; teskimgnet_debian_packages() at the end of the top-level CMakeLists.txt turns the
# declarations into the CPack configuration (`cpack --config build/CPackConfig.cmake`).

# Dependencies of every program we build (checked against the binaries' symbol versions).
set(TESKIMGNET_DEB_RUNTIME_DEPENDS "libc6 (>= 2.34)" "libgcc-s1 (>= 3.5)" "libstdc++6 (>= 5.2)")

function(teskimgnet_deb_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SUMMARY;DESCRIPTION;SECTION" "DEPENDS;CONTROL_EXTRA")
  set_property(GLOBAL APPEND PROPERTY TESKIMGNET_DEB_COMPONENTS ${component})
  string(TOUPPER ${component} c)
  list(JOIN arg_DEPENDS ", " depends)
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_NAME ${arg_NAME})
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_DEPENDS "${depends}")
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_SECTION ${arg_SECTION})
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_CONTROL_EXTRA "${arg_CONTROL_EXTRA}")
  # Debian's description: a summary line, then the long text.
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}")
endfunction()

macro(teskimgnet_debian_packages)
  get_property(CPACK_COMPONENTS_ALL GLOBAL PROPERTY TESKIMGNET_DEB_COMPONENTS)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} c)
    foreach(field PACKAGE_NAME PACKAGE_DEPENDS PACKAGE_SECTION PACKAGE_CONTROL_EXTRA DESCRIPTION)
      get_property(CPACK_DEBIAN_${c}_${field} GLOBAL PROPERTY TESKIMGNET_DEB_${c}_${field})
    endforeach()
  endforeach()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGE_NAME teskimgnet)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "teskimgnet developers <teskimgnet@localhost>")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_STRIP_FILES ON)
  # The target's architecture, not the build machine's (dpkg's default) for a cross build.
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
  include(CPack)
endmacro()
