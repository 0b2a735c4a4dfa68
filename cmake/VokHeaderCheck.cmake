# vok_header_check(): the target `vok_header_check` compiles every public header
# (libs/<component>/include/**/*.hpp) alone, each in a generated one-line source file.
#
# The component libraries and their tests compile with a precompiled header, which puts its
# headers in front of every source: a public header that forgets an include still compiles
# there. This check compiles without any precompiled header, file by file, and sees only the
# include folders and usage requirements of the header's own component (its DEPS), so a
# header that needs something its component does not declare fails here too.
#
# Not part of the default build; .ci/run builds it: `cmake --build --preset sanitize
# --target vok_header_check`. The headers are found again at each build (CONFIGURE_DEPENDS),
# so new headers and new components are covered without touching this file.
# The check only asks whether a header compiles: its units need neither optimisation, debug
# information nor the sanitizers' instrumentation, which the options given last turn off (GCC
# takes the last of each), nor code generation: the launcher cmake/header-check-compile runs
# each with -fsyntax-only instead of -c and leaves an empty object for ninja. They still go
# through ccache (the rest of the launcher chain).
function(vok_header_check_flags target)
  target_compile_options(${target} PRIVATE -O0 -g0 -fno-sanitize=all)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                        "${CMAKE_SOURCE_DIR}/cmake/header-check-compile;${CMAKE_CXX_COMPILER_LAUNCHER}")
endfunction()

# vok_header_units(<target> <library> <folder> <header>...): the object library <target>,
# outside the default build, of one unit per header (named as its includers name it,
# "vok_core/result.hpp"): `#include "<header>"` alone in <build folder>/<folder>/<header>.cpp,
# compiled without any precompiled header or batch, with the include folders and usage
# requirements of <library> only.
function(vok_header_units target library folder)
  set(units)
  foreach(name IN LISTS ARGN)
    set(unit ${CMAKE_BINARY_DIR}/${folder}/${name}.cpp)
    # Rewritten only when its text changes, so a new configure run recompiles nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${name}\"\n" @ONLY)
    list(APPEND units ${unit})
  endforeach()
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${units})
  target_link_libraries(${target} PRIVATE ${library})
  set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON UNITY_BUILD OFF)
endfunction()

function(vok_header_check)
  set(check_targets)
  file(GLOB component_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/libs/*)
  foreach(component_dir IN LISTS component_dirs)
    if(NOT IS_DIRECTORY ${component_dir}/include)
      continue()
    endif()
    get_filename_component(component ${component_dir} NAME)
    string(REPLACE "-" "_" library ${component})
    if(NOT TARGET ${library})
      continue()
    endif()
    file(GLOB_RECURSE headers RELATIVE ${component_dir}/include CONFIGURE_DEPENDS
         ${component_dir}/include/*.hpp)
    if(NOT headers)
      continue()
    endif()
    set(check vok_header_check_${library})
    vok_header_units(${check} ${library} header_check/${component} ${headers})
    vok_header_check_flags(${check})
    list(APPEND check_targets ${check})
  endforeach()
  add_custom_target(vok_header_check)
  if(check_targets)
    add_dependencies(vok_header_check ${check_targets})
  endif()
endfunction()

# vok_header_weight(<library> <cap> <header>...): the target vok_header_weight_<library>, part
# of vok_header_check, fails when one of the listed public headers of <library> (named as its
# includers name it, "vok_desktop/ui/serve.hpp") preprocesses alone to more than <cap> lines,
# with the header check's flags and include folders (the launcher
# cmake/header-weight-compile runs each unit with -E and counts). For the headers that are
# light on purpose, naming by declaration what their includers would otherwise read whole:
# such a header regrows without any compile error, one include at a time.
function(vok_header_weight library cap)
  if(NOT TARGET vok_header_check)
    return()
  endif()
  set(check vok_header_weight_${library})
  vok_header_units(${check} ${library} header_weight/${library} ${ARGN})
  target_compile_options(${check} PRIVATE -O0 -g0 -fno-sanitize=all)
  set_target_properties(${check} PROPERTIES CXX_COMPILER_LAUNCHER
                        "${CMAKE_SOURCE_DIR}/cmake/header-weight-compile;${cap};${CMAKE_CXX_COMPILER_LAUNCHER}")
  add_dependencies(vok_header_check ${check})
endfunction()
