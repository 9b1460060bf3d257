# Helpers shared by every subsystem's CMakeLists.

# vexa_add_tests(<library> <dir> [extra libraries...]): one GoogleTest
# executable per test_*.cpp in <dir>, linked with <library>, the extra
# libraries (stand-ins from sim/) and the generic test-support library. Every
# test case is labelled with <library>; cases of a file whose name ends in
# _slow are labelled "slow" as well, so `ctest -LE slow` leaves them out.
# Cases of a suite whose name ends in Native are labelled "native": they need
# what user-mode emulation does not pass on to the kernel (the ethtool ioctl,
# some multicast socket options), so the armhf run under qemu-user leaves
# them out with `ctest -LE native`.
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
    set(labels ${lib})
    if(name MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    # gtest_discover_tests flattens a list given in PROPERTIES, so only one
    # label would survive there. The discovered cases are labelled again
    # after discovery, from the list of names it leaves in <target>_TESTS.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(test IN LISTS ${target}_TESTS)\n"
      "  set(labels \"${labels}\")\n"
      "  if(test MATCHES \"^[^.]*Native[.]\")\n"
      "    list(APPEND labels native)\n"
      "  endif()\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()

# vexa_add_fuzzers(<library> <dir> [extra libraries...]): one libFuzzer
# executable per fuzz_*.cpp, linked with <library> and the extra libraries.
# Seed inputs live beside the sources, in <dir>/corpus/<target>/.
# Every target sees aurel/base/fuzz, where the byte reader they share lives.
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
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/aurel/base/fuzz)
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
