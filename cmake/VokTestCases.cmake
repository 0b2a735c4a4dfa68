# vok_test_cases(<test target> PREFIX <prefix> LABEL <label> TIMEOUT <seconds> BATCH <n>
#                [BATCH_NAME <name>])
#
# Registers each GoogleTest case of a test program with CTest as "<prefix><Suite>.<Test>",
# listed from the program when ctest starts (as gtest_discover_tests' PRE_TEST mode does: the
# list is made again only after the program was rebuilt).
#
# BATCH 1: each case runs in its own process: `<program> --gtest_filter=<case>`.
#
# BATCH n > 1: a process's start costs more than most cases (under the sanitizers about 0.1 s
# of CPU, for the runtime's set-up, its shadow memory and the leak check at exit; most unit
# cases take less), so n consecutive cases of the program run in one process, a CTest fixture
# "<prefix><name>-<k>" that the cases require (<name> is BATCH_NAME, "batch" by default). Every case keeps its own entry, its own output
# and result in ctest's report:
#   - the batch writes each case's output and, when the whole process ended well (status 0:
#     every case passed or was skipped, no sanitizer report, no leak), a mark that it passed;
#   - a case's entry prints its output and passes when it finds the mark (taking it, so a
#     second run of the entry, as `ctest --repeat` makes, runs the case again); the entry is
#     the small program `vok_test_case` (cmake/test-case.cpp), not a shell script, since the
#     suite runs one per case;
#   - without a mark (a case failed, the process crashed, reported a fault or a leak, or ran
#     past its time) the entry runs its case alone, as with BATCH 1, and that run's result is
#     the case's result. So a case fails in the report exactly when it fails alone.
# The batch entries themselves pass unless the runner cannot work; their output says how the
# batch ended. -DVOK_TEST_BATCH=1 at configure time runs every case alone.
set(VOK_TEST_CASES_RUNNER ${CMAKE_CURRENT_LIST_DIR}/test-cases)

# The entry of a batched case, built without the sanitizers: its start is most of what an entry
# whose batch passed costs.
function(vok_test_case_runner)
  if(TARGET vok_test_case)
    return()
  endif()
  add_executable(vok_test_case ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test-case.cpp)
  target_compile_options(vok_test_case PRIVATE -fno-sanitize=all)
  target_link_options(vok_test_case PRIVATE -fno-sanitize=all -static-libstdc++ -static-libgcc)
endfunction()

function(vok_test_cases target)
  cmake_parse_arguments(ARG "" "PREFIX;LABEL;TIMEOUT;BATCH;BATCH_NAME" "" ${ARGN})
  vok_test_case_runner()
  if(NOT ARG_BATCH_NAME)
    set(ARG_BATCH_NAME batch)
  endif()
  # Batches are named by the prefix, the batch name and a number: two batched programs under
  # one prefix and batch name would give two tests one name, and a case could then wait for
  # the other program's batch.
  if(ARG_BATCH GREATER 1)
    get_property(batched GLOBAL PROPERTY VOK_BATCHED_TEST_PREFIXES)
    if("${ARG_PREFIX}${ARG_BATCH_NAME}" IN_LIST batched)
      message(FATAL_ERROR "${target}: another test program already batches its cases as "
                          "\"${ARG_PREFIX}${ARG_BATCH_NAME}-<k>\"; give this one a prefix "
                          "or a batch name of its own")
    endif()
    set_property(GLOBAL APPEND PROPERTY VOK_BATCHED_TEST_PREFIXES "${ARG_PREFIX}${ARG_BATCH_NAME}")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GENERATE OUTPUT ${base}_cases_include.cmake CONTENT "\
set(program [==[$<TARGET_FILE:${target}>]==])
set(cases [==[${base}_cases.cmake]==])
if(EXISTS \"\${program}\")
  if(NOT EXISTS \"\${cases}\" OR NOT \"\${cases}\" IS_NEWER_THAN \"\${program}\" OR
     NOT \"\${cases}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"\${cases}\" IS_NEWER_THAN [==[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]==])
    include([==[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]==])
    vok_write_test_cases(PROGRAM \"\${program}\" OUTPUT \"\${cases}\"
                         PREFIX [==[${ARG_PREFIX}]==] LABEL [==[${ARG_LABEL}]==]
                         TIMEOUT [==[${ARG_TIMEOUT}]==] BATCH [==[${ARG_BATCH}]==]
                         BATCH_NAME [==[${ARG_BATCH_NAME}]==]
                         WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                         RESULTS [==[${base}_results]==]
                         RUNNER [==[${VOK_TEST_CASES_RUNNER}]==]
                         CASE_RUNNER [==[$<TARGET_FILE:vok_test_case>]==])
  endif()
  include(\"\${cases}\")
else()
  add_test([==[${ARG_PREFIX}${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_cases_include.cmake)
endfunction()

# Run by ctest (through the file above): lists the program's cases and writes the CTest file
# that registers them.
function(vok_write_test_cases)
  cmake_parse_arguments(ARG "" "PROGRAM;OUTPUT;PREFIX;LABEL;TIMEOUT;BATCH;BATCH_NAME;WORKING_DIRECTORY;RESULTS;RUNNER;CASE_RUNNER" "" ${ARGN})
  execute_process(COMMAND "${ARG_PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
                  TIMEOUT 60 OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARG_PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
  endif()

  # The listing: "Suite." lines, each followed by its "  Test" lines; a parameterised suite or
  # test ends with "  # TypeParam = ..." or "  # GetParam() = ...", whose value names the case
  # in the report in place of its index (as gtest_discover_tests names them).
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(suite_shown "")
  set(filters)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +# +TypeParam = (.*))?$")
      set(suite ${CMAKE_MATCH_1})
      set(suite_shown ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_3)
        string(REGEX REPLACE "/[0-9]+$" "/${CMAKE_MATCH_3}" suite_shown "${suite}")
      endif()
    elseif(suite AND line MATCHES "^  ([^ ]+)( +# +GetParam\\(\\) = (.*))?$")
      set(test ${CMAKE_MATCH_1})
      set(shown ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_3)
        string(REGEX REPLACE "/[0-9]+$" "/${CMAKE_MATCH_3}" shown "${test}")
      endif()
      list(APPEND filters "${suite}.${test}")
      list(APPEND names "${suite_shown}.${shown}")
    endif()
  endforeach()

  set(out "")
  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==] LABELS [==[${ARG_LABEL}]==] TIMEOUT ${ARG_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  set(batch_cases)
  set(batch_names)
  set(batch 0)
  list(LENGTH filters count)
  set(index 0)
  # A case in a process of its own (`filter`, `name`), with `extra` properties.
  macro(vok_alone_case extra)
    string(APPEND out "add_test([==[${ARG_PREFIX}${name}]==] [==[${ARG_PROGRAM}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
                      "set_tests_properties([==[${ARG_PREFIX}${name}]==] PROPERTIES ${common} ${extra})\n")
  endmacro()
  # Flushes the cases gathered so far as one batch (or, for one case, alone).
  macro(vok_flush_batch)
    list(LENGTH batch_cases in_batch)
    if(in_batch EQUAL 1 OR ARG_BATCH LESS_EQUAL 1)
      foreach(filter name IN ZIP_LISTS batch_cases batch_names)
        vok_alone_case("")
      endforeach()
    elseif(in_batch GREATER 1)
      math(EXPR batch "${batch} + 1")
      set(fixture "${ARG_PREFIX}${ARG_BATCH_NAME}-${batch}")
      set(folder "${ARG_RESULTS}/${batch}")
      string(APPEND out "add_test([==[${fixture}]==] [==[${ARG_RUNNER}]==] batch [==[${folder}]==] [==[${ARG_PROGRAM}]==]")
      foreach(filter IN LISTS batch_cases)
        string(APPEND out " [==[${filter}]==]")
      endforeach()
      # The runner stops the process a minute before the entry's time out (its cases then run
      # alone): after nine minutes, or for cases given more than 300 s each, twice their time
      # less a minute.
      set(batch_timeout 600)
      if(ARG_TIMEOUT GREATER 300)
        math(EXPR batch_timeout "2 * ${ARG_TIMEOUT}")
      endif()
      math(EXPR batch_limit "${batch_timeout} - 60")
      string(APPEND out ")\nset_tests_properties([==[${fixture}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==] LABELS [==[${ARG_LABEL}]==] TIMEOUT ${batch_timeout} ENVIRONMENT VOK_TEST_BATCH_SECONDS=${batch_limit} FIXTURES_SETUP [==[${fixture}]==])\n")
      set(k 0)
      foreach(filter name IN ZIP_LISTS batch_cases batch_names)
        math(EXPR k "${k} + 1")
        string(APPEND out "add_test([==[${ARG_PREFIX}${name}]==] [==[${ARG_CASE_RUNNER}]==] [==[${folder}]==] ${k} [==[${ARG_PROGRAM}]==] [==[${filter}]==])\n"
                          "set_tests_properties([==[${ARG_PREFIX}${name}]==] PROPERTIES ${common} FIXTURES_REQUIRED [==[${fixture}]==])\n")
      endforeach()
    endif()
    set(batch_cases)
    set(batch_names)
  endmacro()

  foreach(filter name IN ZIP_LISTS filters names)
    if(filter MATCHES "(^|\\.)DISABLED_")
      vok_alone_case("DISABLED TRUE")
      continue()
    endif()
    list(APPEND batch_cases "${filter}")
    list(APPEND batch_names "${name}")
    list(LENGTH batch_cases in_batch)
    if(in_batch GREATER_EQUAL ARG_BATCH)
      vok_flush_batch()
    endif()
  endforeach()
  vok_flush_batch()
  file(WRITE "${ARG_OUTPUT}" "${out}")
endfunction()
