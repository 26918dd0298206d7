# The test helpers of tests/ (included by tests/CMakeLists.txt, after
# GoogleTest is found).
#
# varden_add_test(<name> SOURCES ... [LABELS ...] [LIBS ...])
# One GoogleTest binary; its cases are registered with CTest one by one.
# Without LABELS the cases are labelled unit.
#
# varden_add_program_tests()
# tests/<program>/ for every program varden_add_program recorded
# (cmake/VardenProgram.cmake), so a program's unit tests come with the
# program; a program without that directory fails the configuration.
function(varden_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE varden_testsupport ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tests)
  # Zone files shared by the in-memory DNS layer and the loopback DNS server.
  target_compile_definitions(${name} PRIVATE VARDEN_TEST_ZONES="${PROJECT_SOURCE_DIR}/tests/dns/zones"
    VARDEN_TEST_DNS_DIR="${PROJECT_SOURCE_DIR}/tests/dns")
  varden_warnings(${name})
  # Parameterised cases are named by their name generators; the printed
  # parameter bytes would only clutter the test names.
  gtest_discover_tests(${name} NO_PRETTY_VALUES NO_PRETTY_TYPES
    PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
  # The discovery script splits a list of labels into separate words; set
  # the whole list again once the discovered cases are defined.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

function(varden_add_program_tests)
  get_property(programs GLOBAL PROPERTY VARDEN_PROGRAMS)
  foreach(program ${programs})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${program}/CMakeLists.txt)
      message(FATAL_ERROR "program ${program} has no tests/${program}/CMakeLists.txt")
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/${program} ${PROJECT_BINARY_DIR}/tests/${program})
  endforeach()
endfunction()
