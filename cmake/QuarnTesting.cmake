# quarn_add_gtest(<name> LABEL <unit|integration|gui> SOURCES ... LIBS ... [TIMEOUT s])
# Builds one GoogleTest executable and registers each of its tests with CTest under the label.
function(quarn_add_gtest name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Every test gets the shared test support (the result matchers among it).
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarn::testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
