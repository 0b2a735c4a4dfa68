# vok_component(<target> [DEPS <public libs>...] [PRIVATE_DEPS <libs>...]
#               [TEST_DEPS <libs>...] [PCH <headers>...] [UNITY_BATCH <sources>]
#               [E2E_TIMEOUT <seconds>])
#
# Declares one component from the folder it is called in:
#   include/<target>/...  public headers
#   src/*.cpp             the implementation (one static library)
#   tests/*.cpp           unit tests (label "unit"); tests/e2e/*.cpp end-to-end tests (label "e2e")
#
# PCH lists the headers of the component's precompiled header: those most of its sources include
# anyway; none if omitted. Its tests precompile the same list plus <gtest/gtest.h>. Loading a
# precompiled header is not free (with -g and the sanitizers, nlohmann/json.hpp's is 120 MB and
# loads in about two thirds of the time it takes to parse), so a header that only some sources
# use costs the others more than it saves them: see docs/build.md for the figures. Batches
# (VOK_UNITY_BUILD) compile without one. A precompiled header never hides a missing include:
# vok_header_check compiles every public header without one.
#
# UNITY_BATCH is the number of the library's sources to a batch under VOK_UNITY_BUILD, for a
# component whose sources are heavy enough that a batch of VOK_UNITY_LIBRARY_BATCH would
# compile for much longer than about 90 s on one core (see docs/build.md for the figures).
#
# E2E_TIMEOUT gives each end-to-end case that many seconds (300 otherwise) and their batches
# twice that, for cases that take minutes: a batch that outlasts its limit is stopped and its
# cases run again alone, so its whole first run is lost.
function(vok_component target)
  cmake_parse_arguments(ARG "" "UNITY_BATCH;E2E_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT sources)
    # A component that so far holds only headers still builds as a library.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
  if(VOK_UNITY_BUILD)
    # The sources of a component share most of their headers and template instances:
    # compiled in batches of VOK_UNITY_LIBRARY_BATCH, a clean build takes about a third of the
    # time file by file takes, and a batch of 64 about 60 % of what batches of 16 take (most
    # of a batch's time is the code of the inline functions and templates its sources share,
    # generated once per batch). Names in anonymous namespaces must therefore be unique within
    # a component's sources. The batches compile in the memory-sized pool `vok_batches`.
    set(limit ${VOK_UNITY_LIBRARY_BATCH})
    if(ARG_UNITY_BATCH)
      set(limit ${ARG_UNITY_BATCH})
    endif()
    list(LENGTH sources count)
    vok_unity_batch_size(batch ${count} ${limit})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch}
                          JOB_POOL_COMPILE vok_batches)
  endif()

  if(VOK_BUILD_TESTS)
    vok_test_executable(${target}_tests LABEL unit COMPONENT ${target}
                        FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/tests
                        PCH ${ARG_PCH} LIBS ${target} ${ARG_TEST_DEPS})
    # Same flags and headers: the end-to-end tests reuse the unit tests' precompiled header.
    set(e2e_timeout)
    if(ARG_E2E_TIMEOUT)
      set(e2e_timeout TIMEOUT ${ARG_E2E_TIMEOUT})
    endif()
    vok_test_executable(${target}_e2e LABEL e2e COMPONENT ${target} ${e2e_timeout}
                        FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e
                        PCH ${ARG_PCH} PCH_FROM ${target}_tests LIBS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# vok_test_executable(<name> LABEL <label> COMPONENT <component> FOLDER <folder> [ALONE]
#                     [TIMEOUT <seconds>] [PCH <headers>...] [PCH_FROM <test target>]
#                     [LIBS <libs>...])
# One GoogleTest executable from the .cpp files of a folder, registered with CTest under
# "<component>/<Suite>.<Test>" so `ctest -R '^vok_os/'` selects one component. ALONE: every
# case runs in a process of its own, for a program whose cases cannot share one (a case that
# runs the program again in its place, as the window tests do under a virtual display).
# TIMEOUT: each case's time out in seconds, 300 by default.
function(vok_test_executable name)
  cmake_parse_arguments(ARG "ALONE" "LABEL;COMPONENT;FOLDER;PCH_FROM;TIMEOUT" "PCH;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(folder ${ARG_FOLDER})
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${folder})
  if(ARG_PCH_FROM AND TARGET ${ARG_PCH_FROM})
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
  else()
    target_precompile_headers(${name} PRIVATE ${ARG_PCH} <gtest/gtest.h>)
  endif()
  if(VOK_UNITY_BUILD)
    # A test program's sources share GoogleTest and the component's headers: in batches they
    # are parsed once per batch rather than once per file (32 to a batch: about three quarters
    # of the time batches of 16 take). Names in anonymous namespaces must therefore be unique
    # within a test folder, as within a component's sources.
    list(LENGTH test_sources count)
    vok_unity_batch_size(unity_batch ${count} ${VOK_UNITY_TEST_BATCH})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${unity_batch})
  endif()
  vok_test_code_flags(${name})
  # Unit cases run VOK_TEST_BATCH to a process, end-to-end cases, which start servers and
  # programs of their own and take longer, VOK_E2E_TEST_BATCH (each case keeps its entry and
  # result; see VokTestCases.cmake). The two programs of a component share the prefix of their
  # cases' names, so the end-to-end batches are named "<component>/e2e-batch-<k>".
  if(ARG_LABEL STREQUAL "unit")
    set(batch ${VOK_TEST_BATCH})
    set(batch_name batch)
  else()
    set(batch ${VOK_E2E_TEST_BATCH})
    set(batch_name e2e-batch)
  endif()
  if(ARG_ALONE)
    set(batch 1)
  endif()
  vok_test_cases(${name} PREFIX "${ARG_COMPONENT}/" LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} BATCH ${batch}
                 BATCH_NAME ${batch_name})
endfunction()

# vok_unity_batch_size(<out> <count> <limit>): the batch size for <count> sources at <limit>
# to a batch. Every batch generates again the inline functions and templates its sources share,
# so a last batch of a few sources costs much more than those sources would in another batch: a
# last batch of under half <limit> is spread over the others (one batch fewer) when that leaves
# none more than a quarter over <limit>. Otherwise the batches are of <limit>.
function(vok_unity_batch_size out count limit)
  set(size ${limit})
  math(EXPR batches "(${count} + ${limit} - 1) / ${limit}")
  if(batches GREATER 1)
    math(EXPR tail "${count} - (${batches} - 1) * ${limit}")
    math(EXPR spread "(${count} + ${batches} - 2) / (${batches} - 1)")
    math(EXPR tail_twice "2 * ${tail}")
    math(EXPR spread_four "4 * ${spread}")
    math(EXPR limit_five "5 * ${limit}")
    if(tail_twice LESS limit AND spread_four LESS_EQUAL limit_five)
      set(size ${spread})
    endif()
  endif()
  set(${out} ${size} PARENT_SCOPE)
endfunction()

# vok_test_code_flags(<target>): the sanitize build's flags for the tree's test code, the test
# programs (vok_test_executable) and the programs and libraries only tests use (fakes, helper
# processes, fixtures: vok_test_code_targets). Test bodies are assertion macros: unoptimised
# they compile in about half the time and run about as fast, since the code under test keeps
# its own optimisation. AddressSanitizer checks their memory accesses by calling its runtime
# rather than with inline code: the same checks, less code to generate (about 4 % of a batch's
# compile). UndefinedBehaviorSanitizer's null and alignment checks are off in the whole build
# (the top-level list). See docs/build.md.
function(vok_test_code_flags target)
  get_target_property(done ${target} VOK_TEST_CODE)
  if(VOK_SANITIZE AND NOT done)
    target_compile_options(${target} PRIVATE -O0 --param=asan-instrumentation-with-call-threshold=0)
    set_target_properties(${target} PROPERTIES VOK_TEST_CODE ON)
  endif()
endfunction()

# vok_test_code_batches(<target>): under VOK_UNITY_BUILD, a test program or library declared
# without vok_test_executable (a test program of its own build rules, a fixture library)
# compiles its sources in batches of VOK_UNITY_TEST_BATCH as the test programs do, unless its
# folder decided otherwise (UNITY_BUILD set on the target; a source that cannot share a batch
# keeps SKIP_UNITY_BUILD_INCLUSION). Its sources share GoogleTest and the headers under test,
# parsed once per batch instead of once per file.
function(vok_test_code_batches target)
  if(NOT VOK_UNITY_BUILD)
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity STREQUAL "unity-NOTFOUND")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  vok_unity_batch_size(batch ${count} ${VOK_UNITY_TEST_BATCH})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

# vok_test_code_targets(<folder>): gives vok_test_code_flags to every program and library
# declared in <folder> or beneath it whose sources all lie in a `tests` folder of the tree (the
# components' fakes, helper processes and fixtures, tests/support), so a new helper is covered
# without a line of its own. Called once, after every folder is added.
function(vok_test_code_targets folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(test_code FALSE)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
      if(NOT relative MATCHES "^([^.][^/]*/)*tests/")
        set(test_code FALSE)
        break()
      endif()
      set(test_code TRUE)
    endforeach()
    if(test_code)
      vok_test_code_flags(${target})
      vok_test_code_batches(${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    vok_test_code_targets(${sub})
  endforeach()
endfunction()

# vok_output_beside(<program>): each time <program> is linked, runs it once and keeps what it
# printed in <program file>.json beside it, for readers that would otherwise run it every time
# (the page's fake runtime and contract test read the declaration programs' output so). The file
# is replaced whole, after the run succeeded.
function(vok_output_beside program)
  add_custom_command(
    TARGET ${program} POST_BUILD
    COMMAND sh -c "\"$1\" > \"$1.json.part\" && mv -f \"$1.json.part\" \"$1.json\"" sh
            $<TARGET_FILE:${program}>
    COMMENT "Keeping the output of ${program}"
    VERBATIM)
endfunction()
