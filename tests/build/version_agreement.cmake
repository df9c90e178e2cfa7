# VERSION names the version, and everything that carries one says the same:
# the macros of the public header and of the generated zelkmount_version.h,
# the library's file name and SONAME, pkg-config, the CMake package version
# and `zelkmount --version`.
#   -DREADELF -DVERSION_FILE -DPUBLIC_HEADER -DVERSION_HEADER -DLIBRARY -DCOMMAND
#   -DPKGCONFIG -DPACKAGE_VERSION_FILE
cmake_minimum_required(VERSION 3.20)

file(READ ${VERSION_FILE} version)
string(STRIP "${version}" version)
if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION holds '${version}', not MAJOR.MINOR.PATCH")
endif()
set(numbers ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# The three macros of a header, compared part by part with VERSION.
function(check_macros header)
  file(READ ${header} text)
  set(index 0)
  foreach(part MAJOR MINOR PATCH)
    list(GET numbers ${index} wanted)
    math(EXPR index "${index} + 1")
    if(NOT text MATCHES "#define[ \t]+ZELKMOUNT_VERSION_${part}[ \t]+([0-9]+)")
      fail("${header}: no ZELKMOUNT_VERSION_${part}")
    elseif(NOT CMAKE_MATCH_1 EQUAL wanted)
      fail("${header}: ZELKMOUNT_VERSION_${part} is ${CMAKE_MATCH_1}, VERSION says ${wanted}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The public header takes its version from the generated one and spells none of its own.
file(READ ${PUBLIC_HEADER} public_text)
if(NOT public_text MATCHES "#include \"zelkmount_version.h\"")
  fail("${PUBLIC_HEADER}: does not include zelkmount_version.h")
endif()
if(public_text MATCHES "#define[ \t]+ZELKMOUNT_VERSION_")
  fail("${PUBLIC_HEADER}: defines a version macro of its own")
endif()
check_macros(${VERSION_HEADER})
file(READ ${VERSION_HEADER} text)
if(NOT text MATCHES "#define[ \t]+ZELKMOUNT_VERSION_TEXT[ \t]+\"${version}\"")
  fail("${VERSION_HEADER}: ZELKMOUNT_VERSION_TEXT is not \"${version}\"")
endif()

list(GET numbers 0 major)
get_filename_component(library_name ${LIBRARY} NAME)
if(NOT library_name STREQUAL "libzelkmount.so.${version}")
  fail("the library is ${library_name}, not libzelkmount.so.${version}")
endif()
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libzelkmount\\.so\\.${major}\\]")
  fail("the library's SONAME is not libzelkmount.so.${major}")
endif()

file(READ ${PKGCONFIG} text)
if(NOT text MATCHES "\nVersion: ${version}\n")
  fail("${PKGCONFIG}: Version is not ${version}")
endif()

set(PACKAGE_FIND_VERSION ${version})
include(${PACKAGE_VERSION_FILE})
if(NOT PACKAGE_VERSION STREQUAL version OR NOT PACKAGE_VERSION_EXACT)
  fail("${PACKAGE_VERSION_FILE}: PACKAGE_VERSION is ${PACKAGE_VERSION}, not ${version}")
endif()

execute_process(COMMAND ${COMMAND} --version OUTPUT_VARIABLE said RESULT_VARIABLE rc)
string(STRIP "${said}" said)
if(NOT rc EQUAL 0 OR NOT said STREQUAL "zelkmount ${version}")
  fail("zelkmount --version says '${said}' (status ${rc}), not 'zelkmount ${version}'")
endif()

message(STATUS "version ${version}")
if(failures)
  message(FATAL_ERROR "Versions disagree with VERSION:\n${failures}")
endif()
