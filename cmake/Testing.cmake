include(GoogleTest)

if(CMAKE_CROSSCOMPILING)
  # Under Wine the first start creates the prefix, which takes longer than
  # the default discovery timeout: list the tests at test time instead.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  set(CORVANE_DISCOVERY_TIMEOUT 300)
  # One persistent wineserver for the whole run, stopped when the run ends.
  add_test(NAME wine.start COMMAND "${CORVANE_WINE_RUN}" --start)
  add_test(NAME wine.stop COMMAND "${CORVANE_WINE_RUN}" --stop)
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
else()
  set(CORVANE_DISCOVERY_TIMEOUT 60)
endif()

# corvane_add_test(NAME name SOURCES ... LIBS ... [NO_MAIN])
# One GoogleTest binary; every test case becomes one ctest test, so each test
# runs in a process of its own (the plugin's global state is per process).
function(corvane_add_test)
  cmake_parse_arguments(ARG "NO_MAIN" "NAME;OUTPUT_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE corvane::warnings GTest::gtest ${ARG_LIBS})
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${ARG_NAME} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
  set(properties LABELS "${ARG_NAME};${ARG_LABELS}")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND properties FIXTURES_REQUIRED wine)
  endif()
  gtest_discover_tests(${ARG_NAME}
    TEST_PREFIX "${ARG_NAME}."
    DISCOVERY_TIMEOUT ${CORVANE_DISCOVERY_TIMEOUT}
    PROPERTIES ${properties})
endfunction()
