# The results vardenask and vardend report, in both modes, as processes.
varden_add_test(results_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/results_system_test.cc ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
  LABELS system)
target_compile_definitions(results_system_test PRIVATE VARDEN_VARDENASK="$<TARGET_FILE:vardenask>"
  VARDEND_PATH="$<TARGET_FILE:vardend>")
add_dependencies(results_system_test vardenask vardend)
