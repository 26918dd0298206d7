// How the system tests start a program; see launch.h.
// Threads: reachable_copy keeps one folder of copies per process, behind
// a mutex; the rest keeps no state.
#include "support/launch.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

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

// The folder of reachable copies: made on first use, mode 755 so that any
// user may enter it, removed with its copies when the process ends.
class CopyFolder {
  public:
    ~CopyFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::string copy_of(const std::string &program) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = copies_.find(program);
        if (found != copies_.end()) return found->second;
        if (path_.empty()) make_folder();
        const std::string name = std::filesystem::path(program).filename().string();
        // One subfolder per copy keeps the program's own file name (the
        // programs print argv[0]) even for two programs of the same name.
        const std::string dir = path_ + "/" + std::to_string(copies_.size());
        std::filesystem::create_directory(dir);
        const std::string copy = dir + "/" + name;
        std::filesystem::copy_file(program, copy);
        if (chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0)
            throw std::runtime_error("cannot open " + copy + " to every user");
        copies_.emplace(program, copy);
        return copy;
    }

  private:
    void make_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "varden-exec.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = tmpl;
        if (chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + path_ + " to every user");
    }

    std::mutex mutex_;
    std::string path_;
    std::map<std::string, std::string> copies_;
};

}  // namespace

std::string reachable_copy(const std::string &program) {
    static CopyFolder folder;
    return folder.copy_of(program);
}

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
