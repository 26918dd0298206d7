# The RFC 7208 conformance table through vardenask -rfc7208 and the loopback
# DNS server (the library half is tests/eval/conformance_test.cc).
varden_add_test(conformance_system_test
  SOURCES conformance_system_test.cc tools_run.cc LABELS system)
target_compile_definitions(conformance_system_test PRIVATE
  VARDEN_VARDENASK="$<TARGET_FILE:vardenask>")
add_dependencies(conformance_system_test vardenask)
# The same table asked of one vardend --rfc7208 over TCP.
varden_add_test(conformance_vardend_test
  SOURCES conformance_vardend_test.cc vardend_process.cc LABELS system)
target_compile_definitions(conformance_vardend_test PRIVATE
  VARDEND_PATH="$<TARGET_FILE:vardend>" VARDEN_TEST_EXP_HOST="${VARDEN_EXP_HOST}")
add_dependencies(conformance_vardend_test vardend)
