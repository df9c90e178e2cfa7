# The command (tools/), the service (service/) and the benchmarks (bench/) are clients of the public
# header: a file there includes zelkmount.h, zelkmount_version.h, the headers
# of its own folder, system and third-party headers, and no header of the
# library (src/) or of the platform (platform/, platform/linux/). So whatever
# a client needs from the library becomes a documented public call.
#   -DSOURCE_DIR=<the source tree>
cmake_minimum_required(VERSION 3.20)

# ini_file_bench measures the platform's INI calls themselves: it includes the
# platform header that declares them.
set(allowed "bench/ini_file_bench.cpp:zelkcore.h")

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# Every header name of the library and the platform.
file(GLOB_RECURSE internal_headers RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/platform/*.h)
set(internal_names "")
foreach(header IN LISTS internal_headers)
  get_filename_component(name ${header} NAME)
  list(APPEND internal_names ${name})
  set(where_${name} ${header})
endforeach()

file(GLOB clients RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
     ${SOURCE_DIR}/service/*.cpp ${SOURCE_DIR}/service/*.h
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h)
if(NOT clients)
  message(FATAL_ERROR "no source files found in ${SOURCE_DIR}/tools and ${SOURCE_DIR}/bench")
endif()

set(seen_exceptions "")
foreach(client IN LISTS clients)
  get_filename_component(folder ${client} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${client} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      fail("${client}: an #include this check cannot read: ${line}")
      continue()
    endif()
    set(quoted ${CMAKE_MATCH_1})
    set(included ${CMAKE_MATCH_2})
    get_filename_component(name ${included} NAME)
    set(entry "${client}:${name}")
    if(entry IN_LIST allowed)
      list(APPEND seen_exceptions ${entry})
      continue()
    endif()
    if(included MATCHES "(^|/)(src|platform)/" OR included MATCHES "\\.\\./")
      fail("${client} includes ${included}, a path into the tree")
    elseif(name IN_LIST internal_names AND NOT EXISTS ${SOURCE_DIR}/${folder}/${name})
      fail("${client} includes ${included}, a header of the library or the platform (${where_${name}})")
    elseif(quoted STREQUAL "\"" AND NOT name MATCHES "^zelkmount(_version)?\\.h$"
           AND NOT EXISTS ${SOURCE_DIR}/${folder}/${included})
      fail("${client} includes \"${included}\", which is neither the public header nor one of ${folder}/")
    endif()
  endforeach()
endforeach()

foreach(entry IN LISTS allowed)
  if(NOT entry IN_LIST seen_exceptions)
    fail("${entry} is allowed but no longer included: remove it from ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

list(LENGTH clients count)
message(STATUS "${count} client files checked")
if(failures)
  message(FATAL_ERROR "Includes of the command and the benchmarks:\n${failures}")
endif()
