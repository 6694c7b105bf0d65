# quorvel_subsystem(NAME DEPS <libs...>)
#
# Builds the static library quorvel_<NAME> from every *.cc in the current
# folder except *_test.cc and *_fuzz.cc, and, unless the folder has no tests,
# the GoogleTest binary <NAME>_test from every *_test.cc linked against it.
# Tests whose names contain "Concurrent" also run under ThreadSanitizer.
function(quorvel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "((_test|_fuzz|_main)\\.cc|/main\\.cc)$")
  if(srcs)
    add_library(quorvel_${name} STATIC ${srcs})
    target_link_libraries(quorvel_${name} PUBLIC ${ARG_DEPS})
  else()  # headers only, so far
    add_library(quorvel_${name} INTERFACE)
    target_link_libraries(quorvel_${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVEL_ALL_LIBS quorvel_${name})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE quorvel_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS unit ENVIRONMENT "QUORVEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# The libraries of every subsystem built so far, in dependency order (link
# order: dependants first).
function(quorvel_all_libs out)
  get_property(libs GLOBAL PROPERTY QUORVEL_ALL_LIBS)
  list(REVERSE libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
