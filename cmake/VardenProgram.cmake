# varden_add_program(<name> <bin|sbin> SOURCES <source>... [LIBS <library>...]
#                    [CORE <source>...] [CORE_LIBS <library>...])
# One program of tools/ in one call: the executable <name> from SOURCES,
# with the project's warnings, installed to bin/ (a command) or sbin/ (a
# daemon), and its man page man/<name>.<section> installed beside the
# others. CORE makes the program's work a static library <name>_core of its
# own (linked to the program, and by the program's unit tests and fuzz
# targets), which sees the shared helpers of tools/common and whose headers
# are found as "<header>" and "<name>/<header>"; CORE_LIBS are further
# libraries it needs.
#
# The program is recorded in the global property VARDEN_PROGRAMS (with its
# installed path in VARDEN_PROGRAM_PATHS and its man pages in
# VARDEN_PROGRAM_MAN_PAGES): tests/ builds tests/<name>/ for every program
# recorded, the install test checks every installed path, and the
# library's own install rules install only the man pages no program has.
# A program without a man page or without tests/<name>/ fails the
# configuration.
include(GNUInstallDirs)

function(varden_add_program name destination)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;CORE;CORE_LIBS" ${ARGN})
  if(destination STREQUAL "bin")
    set(dir ${CMAKE_INSTALL_BINDIR})
  elseif(destination STREQUAL "sbin")
    set(dir ${CMAKE_INSTALL_SBINDIR})
  else()
    message(FATAL_ERROR "varden_add_program(${name}): installs to bin or sbin, not '${destination}'")
  endif()
  if(NOT P_SOURCES)
    message(FATAL_ERROR "varden_add_program(${name}): no SOURCES")
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "varden_add_program(${name}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()

  if(P_CORE)
    add_library(${name}_core STATIC ${P_CORE})
    target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tools)
    target_link_libraries(${name}_core PUBLIC varden_tool varden ${P_CORE_LIBS})
    varden_warnings(${name}_core)
    list(PREPEND P_LIBS ${name}_core)
  endif()

  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  varden_warnings(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${dir})

  file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/${name}.[0-9])
  if(NOT pages)
    message(FATAL_ERROR "varden_add_program(${name}): no man page man/${name}.<section>")
  endif()
  foreach(page ${pages})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()

  set_property(GLOBAL APPEND PROPERTY VARDEN_PROGRAMS ${name})
  set_property(GLOBAL APPEND PROPERTY VARDEN_PROGRAM_PATHS ${dir}/${name})
  set_property(GLOBAL APPEND PROPERTY VARDEN_PROGRAM_MAN_PAGES ${pages})
endfunction()
