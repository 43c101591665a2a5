# Helpers for registering tests.
#
# kavlo_logic_test(NAME [SHARDS N] SOURCES... LIBS ...): a GoogleTest binary on fakes, label
# "logic"; run in the plain and in the sanitizer build. With SHARDS the binary is registered as N
# tests NAME_shard1..N, each running every Nth case, so that `ctest -j` spreads a long suite
# (slow under the sanitizers) over several cores.
# kavlo_e2e_test(NAME [THREADED] SOURCES... LIBS ...): a GoogleTest binary that starts the real
# executables or drives a backend against the real servers, label "e2e"; needs the private X server
# and sound server that scripts/test.sh starts. Not built in the sanitizer build. In the
# ThreadSanitizer build (KAVLO_TSAN) only the THREADED ones are built: backend tests that run the
# backend's own threads inside the test binary, where ThreadSanitizer sees them.

function(kavlo_logic_test name)
  if(NOT KAVLO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_SHARDS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS logic TIMEOUT 300)
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    add_test(NAME ${name}_shard${number} COMMAND ${name})
    set_tests_properties(${name}_shard${number} PROPERTIES LABELS logic TIMEOUT 300
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

function(kavlo_e2e_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT KAVLO_BUILD_TESTS OR KAVLO_SANITIZE OR (KAVLO_TSAN AND NOT T_THREADED))
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kavlo_e2e GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KAVLO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             KAVLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900 RUN_SERIAL TRUE)
endfunction()
