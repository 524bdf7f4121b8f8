# vorna_library(<name> [OPTIMIZED] [DEPS <targets>...] [EXTRA_SOURCES <sources>...])
# One static library per folder: sources in src/ (recursive), public headers in include/,
# unit tests in tests/*.cpp (one GoogleTest binary), libFuzzer harnesses in fuzz/*.cpp.
# OPTIMIZED: the library keeps -O2 in sanitizer builds, which otherwise compile at -O0 (its
# loops carry the long tests).
function(vorna_library name)
  cmake_parse_arguments(ARG "OPTIMIZED" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(_empty ${CMAKE_BINARY_DIR}/vorna_empty.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "// keeps a library with no sources yet buildable\n")
  endif()
  add_library(vorna_${name} STATIC ${_srcs} ${ARG_EXTRA_SOURCES} ${_empty})
  add_library(vorna::${name} ALIAS vorna_${name})
  target_include_directories(vorna_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(vorna_${name} PUBLIC ${ARG_DEPS})
  set_target_properties(vorna_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(VORNA_SANITIZE AND ARG_OPTIMIZED)
    target_compile_options(vorna_${name} PRIVATE -O2)
  endif()

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(VORNA_TESTS AND _tests AND NOT VORNA_FUZZ)
    add_executable(${name}_tests ${_tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE vorna_${name} vorna::testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_tests PRIVATE
      VORNA_REPO_ROOT="${VORNA_REPO_ROOT}" VORNA_SHARED_DIR="${VORNA_SHARED_DIR}"
      VORNA_BUILD_DIR="${CMAKE_BINARY_DIR}")
    # Tests stay on loopback: the public-address lookup after each connect asks a port there
    # that refuses.
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit
                         ENVIRONMENT "VORNA_IP_ECHO_URL=http://127.0.0.1:9/")
    # Labels, costs and processor counts by test name (cmake/VornaTestRules.cmake), applied by
    # ctest after the discovered tests.
    set(_rules ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_rules.cmake)
    file(WRITE ${_rules} "set(VORNA_RULE_TESTS \"\${${name}_tests_TESTS}\")\n"
                         "include(\"${CMAKE_SOURCE_DIR}/cmake/VornaTestRules.cmake\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_rules})
  endif()

  file(GLOB _fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  if(VORNA_FUZZ AND _fuzz)
    foreach(f ${_fuzz})
      get_filename_component(_fn ${f} NAME_WE)
      add_executable(fuzz_${_fn} ${f})
      target_link_libraries(fuzz_${_fn} PRIVATE vorna_${name})
      target_compile_options(fuzz_${_fn} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${_fn} PRIVATE -fsanitize=fuzzer)
      # New inputs go to a corpus in the build tree; seeds (if any) are read from fuzz/corpus/<name>.
      set(_work ${CMAKE_BINARY_DIR}/fuzz-corpus/${_fn})
      set(_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_fn})
      add_test(NAME fuzz_${_fn}
               COMMAND sh -c "mkdir -p '${_work}' && s='${_seeds}' && [ -d \"$s\" ] || s= && exec \"$0\" -max_total_time=${VORNA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 '${_work}' $s"
                       $<TARGET_FILE:fuzz_${_fn}>)
      set_tests_properties(fuzz_${_fn} PROPERTIES LABELS fuzz)
      add_dependencies(vorna_fuzzers fuzz_${_fn})
    endforeach()
  endif()
endfunction()
