# vardend over real sockets: protocol, framings, start-up, privileges.
varden_add_test(vardend_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_protocol_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_startup_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_dns_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_mends_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_metrics_test.cc
  LABELS system)
# The daemon's threads under load: also run under ThreadSanitizer (the
# daemon it starts is built with it).
varden_add_test(vardend_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_load_test.cc
  LABELS system threads)
# Clients that leave their work behind, slow domains, hostile bytes.
varden_add_test(vardend_hostile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vardend_process.cc
          ${CMAKE_CURRENT_LIST_DIR}/vardend_hostile_test.cc
  LABELS system)
foreach(t vardend_system_test vardend_load_test vardend_hostile_test)
  target_compile_definitions(${t} PRIVATE VARDEND_PATH="$<TARGET_FILE:vardend>"
    VARDEN_EXP_HOST="${VARDEN_EXP_HOST}" VARDEND_METRICS_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/vardend_metrics.py")
  add_dependencies(${t} vardend)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/vardend)
endforeach()
