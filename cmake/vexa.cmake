# Helpers shared by every subsystem's CMakeLists.

# vexa_add_tests(<library> <dir> [extra libraries...]): one GoogleTest
# executable per test_*.cpp in <dir>, linked with <library>, the extra
# libraries (stand-ins from sim/) and the generic test-support library. Every
# test case is labelled with <library>; cases of a file whose name ends in
# _slow are labelled "slow" as well, so `ctest -LE slow` leaves them out.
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
    gtest_discover_tests(${target} PROPERTIES LABELS ${lib} DISCOVERY_TIMEOUT 60)
    if(name MATCHES "_slow$")
      # gtest_discover_tests flattens a list given in PROPERTIES, so only one
      # label would survive there. The discovered cases are labelled again
      # after discovery, from the list of names it leaves in <target>_TESTS.
      set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${labels_file}
        "if(${target}_TESTS)\n"
        "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${lib};slow\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
  endforeach()
endfunction()

# vexa_add_fuzzers(<library> <dir> [extra libraries...]): one libFuzzer
# executable per fuzz_*.cpp, linked with <library> and the extra libraries.
# Seed inputs live beside the sources, in <dir>/corpus/<target>/.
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
    target_link_libraries(${name} PRIVATE ${lib} ${ARGN})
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
