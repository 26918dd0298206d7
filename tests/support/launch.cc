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

}  // namespace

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
        l.argv.push_back(program);
    }
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    return l;
}

}  // namespace vt
