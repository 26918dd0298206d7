// How the system tests start a program: directly, or inside the command
// named by the environment variable VARDEN_TEST_WRAPPER, so that CI can
// run every program under valgrind memcheck without touching the tests.
// Example: VARDEN_TEST_WRAPPER="valgrind --error-exitcode=99 --log-file=/tmp/vg.%p"
// (words separated by blanks; scripts/memcheck.sh sets it).
// Also where a program is run from when another user must execute it.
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

// A copy of the executable `program` that every user may execute: the
// checkout may sit where only its owner can enter (root's home is mode
// 700 on Debian), while a test that starts a program as nobody, or has
// Postfix's spawn start it, needs a path that user can reach. The copy is
// made once per program, in a folder of mode 755 under the temporary
// folder (TMPDIR or /tmp), removed when the test process ends. Throws
// std::runtime_error when the copy cannot be made.
std::string reachable_copy(const std::string &program);

}  // namespace vt

#endif
