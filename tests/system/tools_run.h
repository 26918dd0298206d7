// Runs a program as a process, with its own standard input, and collects
// its standard output, standard error and exit status; splits what it
// wrote into lines.
#ifndef VARDEN_TESTS_SYSTEM_TOOLS_RUN_H
#define VARDEN_TESTS_SYSTEM_TOOLS_RUN_H

#include <string>
#include <vector>

namespace vt {

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; 128 + n when killed by signal n
};

// Starts `path` with argv[0] `name` and the arguments, writes `input` to
// its standard input and waits for it to end (killing it after
// `timeout_seconds`). The environment is passed on.
ProgramRun run_program(const std::string &path, const std::string &name,
                       const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds = 60);

// Removes the library's debug lines ("<file>:<line> ... Debug: ..." and
// "Debug: ...") from a standard error text, with the empty line a debug
// message ending in its own newline leaves behind. Counts what it removed.
std::string drop_debug_lines(const std::string &err, int *removed);

// The lines of a program's output without their line ends; a last line
// without one counts too.
std::vector<std::string> lines_of(const std::string &text);

}  // namespace vt

#endif
