// The Unbound fixture of the resolver tests; see unbound_fixture.h.
#include "resolver/unbound_fixture.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sstream>

#include "mta/postfix_fixture.h"

namespace resolver {
namespace {

// Drives one resolver through a shell script, with the temporary folder as the handle that start,
// stats and stop share. Construction does not throw: on failure ok_ stays false and error_ says
// why, so check ok() first. through() only builds a function; its mounts happen in the process
// that calls it.
const std::string kScript = std::string(VARDEN_TEST_RESOLVER_DIR) + "/unbound.sh";

}  // namespace

std::string own_loopback(int net) {
    const unsigned pid = static_cast<unsigned>(getpid());
    // The last octet stays within 1 to 254: pid 4660 with net 53 gives 127.53.18.89.
    return "127." + std::to_string(net) + "." + std::to_string((pid >> 8) & 0xff) + "." +
           std::to_string(pid % 254 + 1);
}

Unbound::Unbound(const UnboundOptions &options) : address_(own_loopback(53)) {
    char tmpl[] = "/tmp/varden-unbound.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    // Set before the script runs, so the destructor calls stop even after a failed start.
    dir_ = tmpl;
    std::vector<std::string> argv{kScript, "start", dir_, address_, "--upstream", options.upstream,
                                  "--owner", std::to_string(getpid())};
    for (const auto &s : options.settings) argv.insert(argv.end(), {"--set", s});
    mta::CommandRun run = mta::run_command(argv, 60);
    ok_ = run.status == 0;
    if (!ok_) error_ = "unbound.sh start: " + run.out + run.err;
}

Unbound::~Unbound() {
    if (!dir_.empty()) mta::run_command({kScript, "stop", dir_}, 60);
}

std::map<std::string, double> Unbound::stats() const {
    std::map<std::string, double> figures;
    std::istringstream lines(mta::run_command({kScript, "stats", dir_}, 60).out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        // Splits at the first '=' and skips lines without one; a value that is no number reads as
        // 0.
        if (eq != std::string::npos) figures[line.substr(0, eq)] = std::strtod(line.c_str() + eq + 1, nullptr);
    }
    return figures;
}

std::string Unbound::log() const { return mta::run_command({"/bin/cat", dir_ + "/unbound.log"}).out; }

std::function<void()> Unbound::through() const {
    // Captured by value, so the function can outlive this object, though the mount still needs the
    // folder to exist.
    const std::string conf = dir_ + "/resolv.conf";
    return [conf] {
        // Private propagation first, or the bind mount would show in the
        // namespace every other test shares.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
    };
}

}  // namespace resolver
