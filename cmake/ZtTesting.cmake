# zt_add_gtest(NAME [THREADS] SOURCES... LIBS ... [TIMEOUT s] [NOT_TESTS pattern...]):
# one GoogleTest program, registered with CTest.
# Discovery happens when the tests run, not at build time, so sanitizer and Qt
# set-up never run inside the build. NOT_TESTS names cases (gtest filter
# patterns) that are no tests of their own, such as the halves that another
# case runs in a child process: CTest does not list them.
# THREADS: the program starts threads; it carries the label "threads" and is
# part of zt_threaded_tests, the set that the ThreadSanitizer build makes and runs.
function(zt_add_gtest name)
  cmake_parse_arguments(ARG "THREADS" "TIMEOUT" "SOURCES;LIBS;NOT_TESTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(ZT9300_SANITIZE OR ZT9300_SANITIZE_THREAD)
    # A test program's own sources (its cases and rigs) are debug-optimised in
    # the sanitizer builds: the code under test and the simulators are
    # libraries that keep the build's own level, and so their timing, while
    # the macro-heavy case files, on which the optimiser spent most of these
    # builds, compile in well under half the time.
    target_compile_options(${name} PRIVATE -Og)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels)
  if(ARG_THREADS)
    set(labels LABELS threads)
    set_property(GLOBAL APPEND PROPERTY ZT_THREADED_TESTS ${name})
  endif()
  # NO_PRETTY_VALUES: a case is named by its suite's name generator, not by
  # a dump of its parameter's bytes.
  set(filter)
  if(ARG_NOT_TESTS)
    list(JOIN ARG_NOT_TESTS ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  gtest_discover_tests(${name}
    ${filter}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels}
               # One entry only: the discovery step splits a list at its
               # semicolons. Qt test mains pick the offscreen platform themselves.
               ENVIRONMENT "ZT9300_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
