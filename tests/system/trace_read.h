// What Python's json module reads in trace JSON (trace_read.py): a test
// compares that text, so the JSON is checked by a real parser.
#ifndef VARDEN_TESTS_SYSTEM_TRACE_READ_H
#define VARDEN_TESTS_SYSTEM_TRACE_READ_H

#include <string>

namespace vt {

// json_lines: vardenask -json output, or with traces_only one trace object
// per line (vardend's trace= values). A parse failure fails the test.
std::string trace_read(const std::string &json_lines, bool traces_only = false);

}  // namespace vt

#endif
