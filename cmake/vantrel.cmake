include(GoogleTest)

# vantrel_module(name SOURCES ... [DEPS ...])
# A static library of one module folder; its headers are included as
# "<module>/<file>.h" from src/.
function(vantrel_module name)
  cmake_parse_arguments(arg "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_DEPS})
  vantrel_warnings(${name})
endfunction()

# vantrel_test(name SOURCES ... [DEPS ...] [LABEL label])
# A GoogleTest executable whose cases CTest lists one by one.
function(vantrel_test name)
  cmake_parse_arguments(arg "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vantrel_warnings(${name})
  # Without a label the test has none (LABELS "" would misalign the pairs).
  set(label_property)
  if(arg_LABEL)
    set(label_property LABELS ${arg_LABEL})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 ${label_property}
               ENVIRONMENT "VANTREL_BINARY_DIR=${PROJECT_BINARY_DIR};VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
