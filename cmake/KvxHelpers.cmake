# Small helpers shared by every component.
#
#   kvx_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y)
#       a GoogleTest binary registered with CTest (test names are discovered).
#   kvx_add_fuzzer(NAME SOURCES a.cpp LIBS x y)
#       a libFuzzer target, only built with -DKVX_FUZZ=ON; it lands in
#       build/bin/fuzz_NAME and .ci/run runs every fuzz_* binary it finds.
#       Seeds, when present, live in fuzz/corpus/NAME/.
#   kvx_add_fuzzers_in(DIR LIBS x y)
#       one fuzz target per DIR/*.cpp, named after the file.
#   kvx_add_bench(NAME SOURCES a.cpp LIBS x y)
#       a Google Benchmark binary, build/bin/bench_NAME.

function(kvx_add_gtest name)
  if(NOT KVX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KVX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KVX_BIN=${PROJECT_BINARY_DIR}/bin")
endfunction()

function(kvx_add_fuzzer name)
  if(NOT KVX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

function(kvx_add_fuzzers_in dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(f ${sources})
    get_filename_component(n ${f} NAME_WE)
    kvx_add_fuzzer(${n} SOURCES ${f} LIBS ${A_LIBS})
  endforeach()
endfunction()

function(kvx_add_bench name)
  if(NOT KVX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
