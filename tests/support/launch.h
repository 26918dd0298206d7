// How the system tests start a program: directly, or inside the command
// named by the environment variable VARDEN_TEST_WRAPPER, so that CI can
// run every program under valgrind memcheck without touching the tests.
// Example: VARDEN_TEST_WRAPPER="valgrind --error-exitcode=99 --log-file=/tmp/vg.%p"
// (words separated by blanks; scripts/memcheck.sh sets it).
#ifndef VARDEN_TESTS_SUPPORT_LAUNCH_H
#define VARDEN_TESTS_SUPPORT_LAUNCH_H

#include <string>
#include <vector>

namespace vt {

struct Launch {
    std::string path;               // what to exec: the program or the wrapper
    std::vector<std::string> argv;  // its whole argument vector
};

// The exec arguments that start `program` with argv[0] `name` and `args`.
// With a wrapper set, path is the wrapper's command found on PATH and argv
// is the wrapper's words, then the program, then args. The program keeps
// argv[0] `name` when that is its file name: it is then handed over by
// name, with its directory put first on this process's PATH.
Launch launch_for(const std::string &program, const std::string &name,
                  const std::vector<std::string> &args);

// True when the programs run inside a wrapper. A wrapper such as valgrind
// slows a program many times over, so tests that measure throughput under
// load rather than behaviour skip themselves there.
bool under_wrapper();

}  // namespace vt

#endif
