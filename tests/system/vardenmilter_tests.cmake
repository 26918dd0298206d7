# vardenmilter through a real Postfix and swaks, and its start-up.
varden_add_test(vardenmilter_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vardenmilter_fixture.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardenmilter_mail_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardenmilter_startup_test.cc
  LIBS varden_mta varden_tool
  LABELS system)
target_compile_definitions(vardenmilter_system_test PRIVATE
  VARDENMILTER_PATH="$<TARGET_FILE:vardenmilter>" VARDEND_PATH="$<TARGET_FILE:vardend>"
  VARDEN_AUTHRES_READ="${CMAKE_CURRENT_LIST_DIR}/authres_read.py")
add_dependencies(vardenmilter_system_test vardenmilter)
