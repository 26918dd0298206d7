# The header texts of the RFC 7208 mode through the real programs: vardenask's
# Authentication-Results line read by python3-authres, vardend's reply keys.
varden_add_test(headers_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headers_system_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
          ${CMAKE_CURRENT_LIST_DIR}/headers_vardend_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
  LABELS system)
target_compile_definitions(headers_system_test PRIVATE
  VARDEN_VARDENASK="$<TARGET_FILE:vardenask>"
  VARDEND_PATH="$<TARGET_FILE:vardend>"
  VARDEN_AUTHRES_READ="${CMAKE_CURRENT_LIST_DIR}/authres_read.py")
add_dependencies(headers_system_test vardenask vardend)
