# Flags every target of the project carries: warnings, -Werror on request and
# the sanitizers of ZELK_SANITIZE. Target-scoped, never global.
function(zelk_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wshadow -Wno-missing-field-initializers)
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZELK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZELK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZELK_SANITIZE})
  endif()
  if(ZELK_FUZZ)
    # Coverage for the fuzzers reaches the parsers in every library, not only the target.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Shared libraries are linked with --no-undefined, except with sanitizers:
# clang leaves their runtime out of shared libraries, so its calls stay open
# until the program that loads them brings it.
if(ZELK_SANITIZE)
  set(ZELK_NO_UNDEFINED "")
else()
  set(ZELK_NO_UNDEFINED -Wl,--no-undefined)
endif()

# One of the platform stand-in's libraries: platform/linux/<dir>/*.cpp built as
# lib<name>.so.7, the name the library links against on the appliance. Linked
# with --no-undefined: every call it makes comes from a library it names, so
# the NEEDED entries are the whole of its dependencies.
function(zelk_platform_library name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES VERSION 7.0.0 SOVERSION 7)
  target_link_options(${name} PRIVATE ${ZELK_NO_UNDEFINED}
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/zelkplatform.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zelkplatform.map)
  target_include_directories(${name} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  zelk_target_flags(${name})
  # The libraries above the core need libzelkcore.so.7 beside them.
  zelk_install_runpath(${name} ${CMAKE_INSTALL_FULL_LIBDIR})
  install(TARGETS ${name} EXPORT zelkmountTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# Where an installed library or program finds the libraries of the tree: in the
# install's own library folder, named relative to the file ($ORIGIN), so that
# an install below any prefix (`cmake --install --prefix DIR`, or a moved copy)
# runs without LD_LIBRARY_PATH: the programs need libzelkmount.so.1, which
# needs the platform libraries beside it. Only when ZELK_INSTALL_RPATH is on:
# in a system folder the loader finds them itself, and distribution packages
# carry no search path of their own. `installed_in` is the folder the target
# is installed in (a CMAKE_INSTALL_FULL_* folder).
function(zelk_install_runpath target installed_in)
  if(NOT ZELK_INSTALL_RPATH)
    return()
  endif()
  file(RELATIVE_PATH to_libdir "${installed_in}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(runpath "$ORIGIN")
  if(to_libdir)
    string(APPEND runpath "/${to_libdir}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()
