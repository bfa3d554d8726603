# .deb packages with CPack, one per install component.
#
#   teskimgnet_deb_package(COMPONENT NAME SUMMARY DESCRIPTION [SECTION s] [DEPENDS d...]
#                          [CONTROL_EXTRA file...])
# declares that the files installed with COMPONENT make the package NAME. Call it from any
# directory; teskimgnet_debian_packages() at the end of the top-level CMakeLists.txt turns the
# declarations into the CPack configuration (`cpack --config build/CPackConfig.cmake`).

# Dependencies of every program we build (checked against the binaries' symbol versions).
set(TESKIMGNET_DEB_RUNTIME_DEPENDS "libc6 (>= 2.34)" "libgcc-s1 (>= 3.5)" "libstdc++6 (>= 5.2)")

# Who the packages name as their maintainer. The project has no mail domain: .invalid (RFC 2606)
# says so plainly. Whoever builds packages to hand out sets their own.
set(TESKIMGNET_DEB_MAINTAINER "teskimgnet developers <teskimgnet@teskimgnet.invalid>" CACHE STRING
    "Maintainer field of the .deb packages")

# Every package carries the licence as a machine-readable copyright file and the changelog, in
# /usr/share/doc/PACKAGE as Debian has them: changelog.gz, the name for a package whose version has
# no Debian revision (a native one; changelog.Debian.gz is for the Debian side of a packaged upstream).
# The changelog's latest entry must be this version.
set(teskimgnet_deb_doc ${CMAKE_CURRENT_LIST_DIR}/../packaging)
file(STRINGS ${teskimgnet_deb_doc}/changelog teskimgnet_deb_changelog_top LIMIT_COUNT 1)
if(NOT teskimgnet_deb_changelog_top MATCHES "^teskimgnet \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${teskimgnet_deb_changelog_top}', "
                      "not with an entry for ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${teskimgnet_deb_doc}/changelog)
# gzip -9n as Debian's tools do: no name or time in the header, the same bytes on every build.
execute_process(COMMAND gzip -9n -c ${teskimgnet_deb_doc}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# TEXT as lines of at most 78 characters (CPack puts a space before each), broken between words.
function(teskimgnet_deb_wrap text out)
  # A semicolon of the text would split a list item: kept aside as a control character meanwhile.
  string(ASCII 1 semicolon)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "[ \t\n]+" ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" n)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(n GREATER 78)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(REPLACE "${semicolon}" ";" text "${lines}${line}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(teskimgnet_deb_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SUMMARY;DESCRIPTION;SECTION" "DEPENDS;CONTROL_EXTRA")
  set_property(GLOBAL APPEND PROPERTY TESKIMGNET_DEB_COMPONENTS ${component})
  string(TOUPPER ${component} c)
  list(JOIN arg_DEPENDS ", " depends)
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_NAME ${arg_NAME})
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_DEPENDS "${depends}")
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_SECTION ${arg_SECTION})
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_PACKAGE_CONTROL_EXTRA "${arg_CONTROL_EXTRA}")
  # Debian's description: a summary line, then the long text in lines of at most 79 columns.
  teskimgnet_deb_wrap("${arg_DESCRIPTION}" description)
  set_property(GLOBAL PROPERTY TESKIMGNET_DEB_${c}_DESCRIPTION "${arg_SUMMARY}\n${description}")
  install(FILES ${teskimgnet_deb_doc}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${arg_NAME} COMPONENT ${component})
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
  set(CPACK_PACKAGE_CONTACT "${TESKIMGNET_DEB_MAINTAINER}")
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
