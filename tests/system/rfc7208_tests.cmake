# The RFC 7208 mode through vardenask and vardend as processes.
varden_add_test(rfc7208_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rfc7208_system_test.cc ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
  LABELS system)
target_compile_definitions(rfc7208_system_test PRIVATE VARDEN_VARDENASK="$<TARGET_FILE:vardenask>"
  VARDEND_PATH="$<TARGET_FILE:vardend>")
add_dependencies(rfc7208_system_test vardenask vardend)
