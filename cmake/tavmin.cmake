# Build helpers shared by every module: one function adds a module library, one adds its tests,
# one adds a fuzz target and one a benchmark.

set(TAVMIN_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wmissing-declarations -Wformat=2 -Wundef)

# A fuzz build instruments every library and program of the tree, not only the harnesses: the
# fuzzer is guided by the coverage of the code under test, and the sanitizers must see its faults.
# fuzzer-no-link adds the coverage hooks without libFuzzer's main(); the sanitizer runtimes answer
# those hooks in the programs that are not fuzzers (tests, seed replays).
if(TAVMIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVMIN_FUZZ needs clang (libFuzzer); configure with the fuzz preset")
  endif()
  set(TAVMIN_SANITIZE ON)
endif()

# An optimised build keeps only the code and data a program can reach: each function and object in
# a section of its own, and the linker drops the sections nothing refers to. The daemon's program
# text is resident and its alone (no other process maps it), and shrinks by about a tenth.
if(NOT TAVMIN_SANITIZE)
  add_compile_options("$<$<CONFIG:Release>:-ffunction-sections;-fdata-sections>")
  add_link_options("$<$<CONFIG:Release>:LINKER:--gc-sections,-O1>")
endif()

function(tavmin_target_options target)
  target_compile_options(${target} PRIVATE ${TAVMIN_WARNINGS})
  if(TAVMIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TAVMIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TAVMIN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# tavmin_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Adds the static library tavmin_<name> (alias tavmin::<name>) with src/ on its include path.
# A nested module such as macos/helper is named macos_helper.
function(tavmin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" id ${name})
  add_library(tavmin_${id} STATIC ${M_SOURCES})
  add_library(tavmin::${id} ALIAS tavmin_${id})
  target_include_directories(tavmin_${id} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavmin_${id} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  tavmin_target_options(tavmin_${id})
  if(TAVMIN_SANITIZE)
    target_link_options(tavmin_${id} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# tavmin_test(<name> [SERIAL] SOURCES ... [DEPS ...])
# Adds the test executable <name>_test and registers each of its tests with ctest. SERIAL: its
# tests never run beside one another (they share a machine-wide resource or measure real time
# against work of their own kind).
function(tavmin_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" id ${name})
  add_executable(${id}_test ${T_SOURCES})
  target_link_libraries(${id}_test PRIVATE ${T_DEPS} tavmin::testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${id}_test PRIVATE TAVMIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tavmin_target_options(${id}_test)
  set(properties LABELS ${id})
  if(T_SERIAL)
    list(APPEND properties RESOURCE_LOCK ${id})
  endif()
  gtest_discover_tests(${id}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# tavmin_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
# With TAVMIN_FUZZ a libFuzzer executable fuzz_<name>; always a test that replays the seed corpus
# through the same entry point, so the seeds run in every build.
function(tavmin_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(TAVMIN_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
    target_compile_options(fuzz_${name} PRIVATE ${TAVMIN_WARNINGS} -fsanitize=fuzzer,address,undefined
                                                -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_property(GLOBAL APPEND PROPERTY TAVMIN_FUZZ_NAMES fuzz_${name})
    set_property(GLOBAL APPEND PROPERTY TAVMIN_FUZZ_LIST "$<TARGET_FILE:fuzz_${name}>\t${F_CORPUS}")
  endif()
  add_executable(seeds_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay.cpp)
  target_link_libraries(seeds_${name} PRIVATE ${F_DEPS})
  tavmin_target_options(seeds_${name})
  add_test(NAME fuzz_seeds.${name} COMMAND seeds_${name} ${F_CORPUS})
endfunction()

# tavmin_bench(<name> SOURCES ... [DEPS ...])
function(tavmin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark_main)
  target_compile_options(bench_${name} PRIVATE -O2)
endfunction()
