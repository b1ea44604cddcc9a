# norvane_component(<name> [DEPS libs...] [TEST_DEPS libs...] [LABELS labels...])
#
# Builds the folder's *.cpp (without *_test.cpp) into the library norvane_<name> and its
# *_test.cpp files into one test program registered with CTest. Test labels:
#   kube         tests that talk to the Kubernetes API server of NORVANE_TEST_KUBECONFIG;
#                they share it, so they never run at the same time as each other
#   concurrency  tests that also run under ThreadSanitizer
# norvane_fuzz_coverage(<target>): in a tree that also builds the fuzz targets, the code they
# reach carries libFuzzer's coverage instrumentation. Only libraries get it: the test programs
# that link them run as usual (the sanitizer runtime supplies the coverage callbacks), and they
# compile faster without it.
function(norvane_fuzz_coverage target)
  if(NORVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

function(norvane_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  string(REPLACE "/" "_" target_name "${name}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(norvane_${target_name} STATIC ${sources})
    target_include_directories(norvane_${target_name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(norvane_${target_name} PRIVATE ${NORVANE_WARNINGS})
    target_link_libraries(norvane_${target_name} PUBLIC ${C_DEPS})
    norvane_fuzz_coverage(norvane_${target_name})
  else()
    add_library(norvane_${target_name} INTERFACE)
    target_include_directories(norvane_${target_name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(norvane_${target_name} INTERFACE ${C_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NORVANE_ONLY_CONCURRENCY_TESTS AND NOT "concurrency" IN_LIST C_LABELS)
    return()
  endif()
  if(tests)
    add_executable(${target_name}_test ${tests})
    target_compile_options(${target_name}_test PRIVATE ${NORVANE_WARNINGS})
    target_link_libraries(${target_name}_test PRIVATE norvane_${target_name} ${C_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # One label per program: a list would be split apart by gtest_discover_tests. Label
    # filters are regular expressions, so "kube_concurrency" matches both -L kube and
    # -L concurrency.
    list(JOIN C_LABELS "_" label)
    set(props LABELS "${label}")
    if("kube" IN_LIST C_LABELS)
      list(APPEND props RESOURCE_LOCK kube_api)
    endif()
    gtest_discover_tests(${target_name}_test PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
