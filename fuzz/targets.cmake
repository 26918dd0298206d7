# The fuzz targets: one per parser of hostile input. Target <name> is the
# LLVMFuzzerTestOneInput of fuzz/fuzz_<name>.cc; its seed corpus (and every
# input that once crashed it) lives in fuzz/corpus/<name>/.
#
# Read by fuzz/CMakeLists.txt, which links each target with libFuzzer
# (clang), and by tests/fuzz/CMakeLists.txt, which links the same sources
# with fuzz/replay_main.cc and replays the corpus as a CTest test in every
# build.
#
# VARDEN_FUZZ_<name>_SOURCES: further sources besides fuzz_<name>.cc
# (relative to the project's top directory), for parsers that live in a
# program rather than in the library.
# VARDEN_FUZZ_<name>_INCLUDES: further include directories, likewise.
set(VARDEN_FUZZ_TARGETS)

# varden_fuzz_target(<name> [SOURCES ...] [INCLUDES ...])
# Registers a target; a source that is missing fails the build.
macro(varden_fuzz_target name)
  cmake_parse_arguments(VFT "" "" "SOURCES;INCLUDES" ${ARGN})
  list(APPEND VARDEN_FUZZ_TARGETS ${name})
  set(VARDEN_FUZZ_${name}_SOURCES)
  foreach(f ${VFT_SOURCES})
    list(APPEND VARDEN_FUZZ_${name}_SOURCES ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set(VARDEN_FUZZ_${name}_INCLUDES)
  foreach(d ${VFT_INCLUDES})
    list(APPEND VARDEN_FUZZ_${name}_INCLUDES ${PROJECT_SOURCE_DIR}/${d})
  endforeach()
endmacro()

# Record compiler with the round trip through stringify.
varden_fuzz_target(record)

# The daemon's datagram and connection parsers and its reply formatter.
varden_fuzz_target(protocol SOURCES tools/vardend/protocol.cc tools/common/tool_lines.cc
  INCLUDES tools/vardend tools/common)

# The resolver layer's answer parser, over any DNS message.
varden_fuzz_target(dns_answer)

# The programs' line framer, under every set of its rules.
varden_fuzz_target(lines SOURCES tools/common/tool_lines.cc INCLUDES tools/common)

# The query tool's batch-line splitter.
varden_fuzz_target(batch_line SOURCES tools/vardenask/batch_line.cc INCLUDES tools/vardenask)

# The explanation compiler, then macro expansion for fixed requests.
varden_fuzz_target(macro)

# Whole checks on the in-memory DNS layer with a zone from the input.
varden_fuzz_target(check)

# The Postfix policy service's request parser, decision and action reply.
varden_fuzz_target(policy_request
  SOURCES tools/vardend/policy_protocol.cc tools/vardend/policy_decision.cc
          tools/common/tool_lists.cc tools/common/mta_decision.cc tools/common/tool_lines.cc
          tools/common/tool_escape.cc tools/common/mta_checks.cc tools/common/tool_client.cc
  INCLUDES tools/vardend tools/common)

# vardenmilter's configuration lines, network lists and the authserv-id
# matching of Authentication-Results values.
varden_fuzz_target(milter_input
  SOURCES tools/common/tool_config.cc tools/common/tool_escape.cc tools/vardenmilter/authres_match.cc
          tools/vardenmilter/networks.cc tools/common/tool_lists.cc tools/common/tool_lines.cc
  INCLUDES tools/vardenmilter tools/common)
