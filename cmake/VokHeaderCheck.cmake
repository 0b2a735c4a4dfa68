# vok_header_check(): the target `vok_header_check` compiles every public header
# (libs/<component>/include/**/*.hpp) alone, each in a generated one-line source file.
#
# The component libraries and their tests compile with a precompiled header, which puts its
# headers in front of every source: a public header that forgets an include still compiles
# there. This check compiles without any precompiled header, file by file, and sees only the
# include folders and usage requirements of the header's own component (its DEPS), so a
# header that needs something its component does not declare fails here too. Each public
# header is also weighed: preprocessed alone, it may not pass its component's cap in
# VOK_HEADER_CAPS (vok_header_caps, below).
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
  add_custom_target(vok_header_check)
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
    vok_header_caps(${library} ${headers})
  endforeach()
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
  vok_header_weight_units(vok_header_weight_${library} ${library} header_weight/${library} ${cap}
                          ${ARGN})
endfunction()

# vok_header_weight_units(<target> <library> <folder> <cap> <header>...): the units of
# vok_header_units, each preprocessed and counted against <cap> by the launcher
# cmake/header-weight-compile, with the header check's flags; part of vok_header_check.
function(vok_header_weight_units target library folder cap)
  vok_header_units(${target} ${library} ${folder} ${ARGN})
  target_compile_options(${target} PRIVATE -O0 -g0 -fno-sanitize=all)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                        "${CMAKE_SOURCE_DIR}/cmake/header-weight-compile;${cap};${CMAKE_CXX_COMPILER_LAUNCHER}")
  add_dependencies(vok_header_check ${target})
endfunction()

# The most lines one public header of each component may preprocess to alone (GCC 12's
# library, the header check's flags): a ratchet at each component's heaviest header, with room
# for at least 500 lines, rounded up to the thousand. A header that regrows past it (one more
# include of the JSON library, <regex>, <filesystem>...) fails vok_header_cap_<library>; lower
# a cap when its heaviest header gets lighter, raise one only for a header that needs what it
# reads. A component not in the table gets VOK_HEADER_CAP_DEFAULT, under the 135k lines of
# <nlohmann/json.hpp>: a new component's headers name the JSON value by declaration.
set(VOK_HEADER_CAP_DEFAULT 130000)
# The cap of a record table's header (vok_header_caps): the heaviest, a turn's state view whose
# records hold JSON values, with the same room.
set(VOK_HEADER_RECORDS_CAP 143000)
set(VOK_HEADER_CAPS
    drovik_core       105000
    drovik_macos      107000
    vok_account       94000
    vok_acp           106000
    vok_blender       107000
    vok_browser       110000
    vok_cad           113000
    vok_client        77000
    vok_cloud         107000
    vok_computer      109000
    vok_connect       105000
    vok_core          138000
    vok_design        105000
    vok_design_drafts 83000
    vok_design_export 90000
    vok_design_host   105000
    vok_design_images 69000
    vok_design_render 80000
    vok_design_tools  106000
    vok_desktop       131000
    vok_exec          108000
    vok_files         106000
    vok_games         107000
    vok_host          146000
    vok_interact      129000
    vok_mobile        105000
    vok_model         105000
    vok_net           88000
    vok_orchestrate   128000
    vok_os            94000
    vok_proc          113000
    vok_protocol      64000
    vok_reach         98000
    vok_runtime       112000
    vok_sdk           123000
    vok_server        102000
    vok_services      110000
    vok_store         107000
    vok_tools         107000
    vok_transcribe    82000
    vok_turn          120000
    vok_update        99000)

# vok_header_caps(<library> <header>...): the target vok_header_cap_<library>, part of
# vok_header_check, which fails when one of the listed public headers of <library> (every one
# of them, as the header check globs them) preprocesses alone to more than the component's
# cap in VOK_HEADER_CAPS.
function(vok_header_caps library)
  if(NOT TARGET vok_header_check OR NOT ARGN)
    return()
  endif()
  list(FIND VOK_HEADER_CAPS ${library} at)
  if(at EQUAL -1)
    set(cap ${VOK_HEADER_CAP_DEFAULT})
  else()
    math(EXPR at "${at} + 1")
    list(GET VOK_HEADER_CAPS ${at} cap)
  endif()
  # A record table's header (`*_records.hpp`) brings the record codec, and the JSON value where
  # its records hold one, to the sources that write or declare the record: it is weighed
  # against VOK_HEADER_RECORDS_CAP, so that it does not raise its component's cap.
  set(headers ${ARGN})
  set(records ${ARGN})
  list(FILTER headers EXCLUDE REGEX "_records\\.hpp$")
  list(FILTER records INCLUDE REGEX "_records\\.hpp$")
  if(headers)
    vok_header_weight_units(vok_header_cap_${library} ${library} header_cap/${library} ${cap}
                            ${headers})
  endif()
  if(records)
    vok_header_weight_units(vok_header_cap_${library}_records ${library}
                            header_cap/${library}_records ${VOK_HEADER_RECORDS_CAP} ${records})
  endif()
endfunction()
