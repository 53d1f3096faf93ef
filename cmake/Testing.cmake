# verodove_test_suite(<name> [SERIAL] [SERIAL_TESTS <gtest filter>] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per source folder; every TEST becomes its own ctest entry
# so that ctest -j spreads them across cores. SERIAL runs each of its tests with no other test
# beside it: tests that measure the server's memory or a stream's losses, which the load of
# other tests on the same cores would blur. SERIAL_TESTS does so for the suite's tests that the
# filter names only (a GoogleTest filter, "A.B:A.C").
function(verodove_test_suite name)
  cmake_parse_arguments(ARG "SERIAL" "SERIAL_TESTS" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  # The private home of every test program (tests/support/private_home.h), compiled once; it
  # also holds the GoogleTest and gMock headers precompiled once for all test programs, whose
  # files would each spend more time parsing those than compiling their own code.
  if(NOT TARGET verodove_test_home)
    add_library(verodove_test_home OBJECT
      ${PROJECT_SOURCE_DIR}/tests/support/private_home_environment.cpp)
    target_link_libraries(verodove_test_home PUBLIC platform GTest::gtest GTest::gmock verodove_warnings)
    target_precompile_headers(verodove_test_home PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_precompile_headers(${name} REUSE_FROM verodove_test_home)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} verodove_test_home GTest::gtest_main)
  include(GoogleTest)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  if(ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL_TESTS}"
                         PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL_TESTS}"
                         PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial})
  endif()
endfunction()

# verodove_library(<name> SOURCES <files...> [PUBLIC_LIBS <targets...>] [PRIVATE_LIBS <targets...>])
# One static library per subsystem folder; includes are rooted at src/.
function(verodove_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} verodove_warnings)
endfunction()

# verodove_fuzz_target(<name> SOURCE <file> CORPUS <folder> TEST <test name> LIBS <targets...>)
# A fuzz entry (LLVMFuzzerTestOneInput). Every build replays its committed corpus as the test
# <test name> (program <name>_replay); with -DVERODOVE_FUZZ=ON the libFuzzer program <name>
# is built as well.
function(verodove_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS;TEST" "LIBS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS} verodove_warnings)
  add_test(NAME ${ARG_TEST} COMMAND ${name}_replay ${ARG_CORPUS})
  if(VERODOVE_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} verodove_warnings)
  endif()
endfunction()
