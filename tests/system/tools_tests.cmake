# vardenask, vardenprobe and varden_demo as processes against the loopback DNS server.
varden_add_test(tools_system_test SOURCES tools_system_test.cc tools_run.cc LABELS system)
target_compile_definitions(tools_system_test PRIVATE
  VARDEN_VARDENASK="$<TARGET_FILE:vardenask>"
  VARDEN_VARDENPROBE="$<TARGET_FILE:vardenprobe>"
  VARDEN_VARDEN_DEMO="$<TARGET_FILE:varden_demo>"
  VARDEN_TOOLS_CASES="${CMAKE_CURRENT_SOURCE_DIR}/tools"
  VARDEN_TEST_WHITELIST="${VARDEN_WHITELIST_DOMAIN}"
  VARDEN_TEST_EXP_HOST="${VARDEN_EXP_HOST}")
add_dependencies(tools_system_test vardenask vardenprobe varden_demo)
