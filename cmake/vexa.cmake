# Helpers shared by every subsystem's CMakeLists.

# vexa_add_tests(<library> <dir> [extra libraries...]): one GoogleTest
# executable per test_*.cpp in <dir>, linked with <library>, the extra
# libraries and the test-support library. Tests whose file
# name ends in _slow get the "slow" label so they can be run apart.
function(vexa_add_tests lib dir)
  if(VEXA_FUZZ)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} ${ARGN} vexa_testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set(labels ${lib})
    if(name MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# vexa_add_fuzzers(<library> <dir>): one libFuzzer executable per fuzz_*.cpp.
function(vexa_add_fuzzers lib dir)
  if(NOT VEXA_FUZZ)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${lib})
  endforeach()
endfunction()

# vexa_add_library(<name> <glob>...): a static library of the sources that
# match; a library whose sources are still to come builds from an empty unit.
function(vexa_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
endfunction()
