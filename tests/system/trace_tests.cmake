# The evaluation trace through the real programs: vardenask -json -trace and
# vardend trace=1 read by Python's json module (trace_read.py), compared with
# the loopback DNS server's query log; the text tree of vardenask -trace.
varden_add_test(trace_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_system_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/trace_vardend_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/trace_read.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
  LABELS system)
target_compile_definitions(trace_system_test PRIVATE
  VARDEN_VARDENASK="$<TARGET_FILE:vardenask>"
  VARDEND_PATH="$<TARGET_FILE:vardend>"
  VARDEN_TRACE_READ="${CMAKE_CURRENT_LIST_DIR}/trace_read.py")
add_dependencies(trace_system_test vardenask vardend)
