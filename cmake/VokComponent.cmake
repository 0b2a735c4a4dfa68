# vok_component(<target> [DEPS <public libs>...] [PRIVATE_DEPS <libs>...])
#
# Declares one component from the folder it is called in:
#   include/<target>/...  public headers
#   src/*.cpp             the implementation (one static library)
#   tests/*.cpp           unit tests (label "unit"); tests/e2e/*.cpp end-to-end tests (label "e2e")
set(VOK_PCH_HEADERS
    <nlohmann/json.hpp> <fmt/format.h> <expected> <optional> <string> <string_view>
    <vector> <map> <memory> <functional> <utility> <cstdint>)

function(vok_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
  target_precompile_headers(${target} PRIVATE ${VOK_PCH_HEADERS})
  if(VOK_UNITY_BUILD)
    # The sources of a component share most of their headers and template instances:
    # compiled eight to a batch, a clean build takes about a third of the time. Names in
    # anonymous namespaces must therefore be unique within a component's sources.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()

  if(VOK_BUILD_TESTS)
    vok_test_executable(${target}_tests unit ${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests
                        ${target} ${ARG_TEST_DEPS})
    vok_test_executable(${target}_e2e e2e ${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e
                        ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# One GoogleTest executable from the .cpp files of a folder, registered with CTest under
# "<component>/<Suite>.<Test>" so `ctest -R '^vok_os/'` selects one component.
function(vok_test_executable name label component folder)
  file(GLOB test_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${folder})
  target_precompile_headers(${name} PRIVATE ${VOK_PCH_HEADERS} <gtest/gtest.h>)
  if(VOK_SANITIZE)
    # Test bodies are assertion macros: unoptimised they compile in about half the time and
    # run about as fast, since the code under test keeps its own optimisation.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${component}/"
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
