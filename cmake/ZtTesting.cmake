# zt_add_gtest(NAME SOURCES... LIBS ...): one GoogleTest program, registered with CTest.
# Discovery happens when the tests run, not at build time, so sanitizer and Qt
# set-up never run inside the build.
function(zt_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # NO_PRETTY_VALUES: a case is named by its suite's name generator, not by
  # a dump of its parameter's bytes.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               # One entry only: the discovery step splits a list at its
               # semicolons. Qt test mains pick the offscreen platform themselves.
               ENVIRONMENT "ZT9300_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
