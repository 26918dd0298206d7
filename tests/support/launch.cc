// How the system tests start a program; see launch.h.
#include "support/launch.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace vt {
namespace {

// The first executable file called `command` on PATH (or the command
// itself when it holds a slash or nothing is found).
std::string on_path(const std::string &command) {
    if (command.find('/') != std::string::npos) return command;
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return command;
}

// How to name the program to the wrapper. A wrapper such as valgrind
// gives the program the name it was handed as argv[0], and programs print
// argv[0] in their diagnostics; so when `name` is the program's own file
// name, hand over just that name and put the program's directory first on
// PATH (of this test process, where the wrapper looks it up).
std::string wrapped_name(const std::string &program, const std::string &name) {
    size_t slash = program.rfind('/');
    if (slash == std::string::npos || program.compare(slash + 1, std::string::npos, name) != 0)
        return program;
    std::string dir = program.substr(0, slash);
    const char *path = getenv("PATH");
    std::string current = path != nullptr ? path : "";
    if (current.compare(0, dir.size() + 1, dir + ":") != 0) setenv("PATH", (dir + ":" + current).c_str(), 1);
    return name;
}

}  // namespace

bool under_wrapper() {
    const char *wrapper = getenv("VARDEN_TEST_WRAPPER");
    return wrapper != nullptr && wrapper[0] != '\0';
}

Launch launch_for(const std::string &program, const std::string &name,
                  const std::vector<std::string> &args) {
    Launch l;
    const char *wrapper = getenv("VARDEN_TEST_WRAPPER");
    std::istringstream words(wrapper != nullptr ? wrapper : "");
    std::string word;
    while (words >> word) l.argv.push_back(word);
    if (l.argv.empty()) {
        l.path = program;
        l.argv.push_back(name);
    } else {
        l.path = on_path(l.argv.front());
        l.argv.push_back(wrapped_name(program, name));
    }
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    return l;
}

}  // namespace vt
