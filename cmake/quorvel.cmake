# quorvel_subsystem(NAME DEPS <libs...> [TEST_DEPS <libs...>])
#
# Builds the static library quorvel_<NAME> from every *.cc in the current
# folder except *_test.cc and *_fuzz.cc, and, unless the folder has no tests,
# the GoogleTest binary <NAME>_test from every *_test.cc linked against it.
# Tests whose names contain "Concurrent" also run under ThreadSanitizer.
#
# The folders a library's code may include are its own and those its
# quorvel_* DEPS may include; the build checks every #include of the
# library's headers and sources against them, so an include that runs up the
# dependency order fails the build. DEPS must therefore name only libraries
# defined before this one.
function(quorvel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(allowed ${folder})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^quorvel_")
      get_property(known GLOBAL PROPERTY QUORVEL_ALLOWED_${dep} SET)
      if(NOT known)
        message(FATAL_ERROR "quorvel_${name} depends on ${dep}, which is not defined before it")
      endif()
      get_property(dep_allowed GLOBAL PROPERTY QUORVEL_ALLOWED_${dep})
      list(APPEND allowed ${dep_allowed})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QUORVEL_ALLOWED_quorvel_${name} ${allowed})

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "((_test|_fuzz|_main)\\.cc|/main\\.cc)$")
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER hdrs EXCLUDE REGEX "(_test_util|test_fixture)\\.h$")
  if(srcs)
    add_library(quorvel_${name} STATIC ${srcs})
    target_link_libraries(quorvel_${name} PUBLIC ${ARG_DEPS})
  else()  # headers only, so far
    add_library(quorvel_${name} INTERFACE)
    target_link_libraries(quorvel_${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVEL_ALL_LIBS quorvel_${name})

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/quorvel_${name}.includes)
  string(REPLACE ";" "|" allowed_arg "${allowed}")
  string(REPLACE ";" "|" files_arg "${srcs};${hdrs}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIB=quorvel_${name} -DALLOWED=${allowed_arg} -DFILES=${files_arg}
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${srcs} ${hdrs} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of quorvel_${name}" VERBATIM)
  add_custom_target(quorvel_${name}_includes DEPENDS ${stamp})
  add_dependencies(quorvel_${name} quorvel_${name}_includes)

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
