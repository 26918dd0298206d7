# vardend as a Postfix policy service: the listeners over real sockets, and
# a real Postfix (tests/mta) asking it about every recipient.
varden_add_test(vardend_policy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vardend_policy_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
          ${CMAKE_CURRENT_LIST_DIR}/tools_run.cc
  LABELS system LIBS varden_mta varden_tool)
target_compile_definitions(vardend_policy_test PRIVATE VARDEND_PATH="$<TARGET_FILE:vardend>")
add_dependencies(vardend_policy_test vardend)
