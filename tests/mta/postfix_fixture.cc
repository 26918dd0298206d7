// A real Postfix for the tests: see postfix_fixture.h.
#include "mta/postfix_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a helper shell script, and through it a private mail server instance, for the tests. All of
// that goes through run_command, which spawns a process, captures its output in temporary files
// and enforces a time limit. The constructor creates a folder, asks the script to start the
// instance there and learns the port from a file in that folder. The other methods hand the same
// folder back to the script or read files inside it. They need a successful start, so ok() has to
// be checked first.
extern char **environ;

namespace mta {
namespace {

const std::string kScript = VARDEN_TEST_MTA_DIR "/postfix.sh";

// A file that cannot be opened reads as an empty string, just like an empty file; the constructor
// turns that into port 0 and then into an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header section of a message, each field unfolded onto one line.
std::vector<std::string> header_fields(const std::string &text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        // A folded line joins the previous field with its newline and leading blank kept, so "A:
        // b" followed by " c" becomes "A: b\n c".
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += "\n" + line;
        else
            fields.push_back(line);
    }
    return fields;
}

}  // namespace

std::vector<std::string> Message::fields(const std::string &name) const {
    std::vector<std::string> out;
    std::string want = lower(name) + ":";
    for (const auto &h : headers) {
        if (lower(h.substr(0, want.size())) != want) continue;
        std::string value = h.substr(want.size());
        // Drops one space at most; further leading blanks stay part of the value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        out.push_back(value);
    }
    return out;
}

// Output goes to files instead of pipes, so a command that prints a lot cannot block on a full
// pipe while the loop below only polls. status stays -1 when the command could not be started.
CommandRun run_command(const std::vector<std::string> &argv, int seconds) {
    CommandRun run;
    char tmpl[] = "/tmp/varden-mta-run.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        run.err = "mkdtemp failed";
        return run;
    }
    std::string out = std::string(tmpl) + "/out", err = std::string(tmpl) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    // posix_spawnp wants char pointers with a null one at the end; these point into argv's
    // strings, which outlive the call.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Reaps the child after the kill, so no zombie is left; the status is then
                // normally 128 + 9 = 137.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = slurp(out);
        run.err = slurp(err);
    } else {
        run.err = "cannot start " + argv[0];
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return run;
}

Postfix::Postfix(const PostfixOptions &options) {
    char tmpl[] = "/tmp/varden-postfix.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    // From here on the destructor has a folder to hand to "stop", even when the start below fails.
    dir_ = tmpl;
    std::vector<std::string> argv{kScript, "start", dir_, "--owner", std::to_string(getpid())};
    for (const auto &line : options.main_cf) {
        argv.push_back("--main");
        argv.push_back(line);
    }
    for (const auto &line : options.master_cf) {
        argv.push_back("--master");
        argv.push_back(line);
    }
    if (options.chroot_smtpd) argv.push_back("--chroot-smtpd");
    CommandRun start = run_command(argv);
    if (start.status != 0) {
        error_ = "Postfix did not start: " + start.out + start.err;
        return;
    }
    port_ = std::atoi(slurp(dir_ + "/port").c_str());
    ok_ = port_ > 0;
    if (!ok_) error_ = "Postfix wrote no port";
}

Postfix::~Postfix() {
    if (!dir_.empty()) run_command({kScript, "stop", dir_});
}

CommandRun Postfix::swaks(const std::string &client, const std::vector<std::string> &args) const {
    std::vector<std::string> argv{kScript, "swaks", dir_, client};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, 600);
}

std::vector<Message> Postfix::delivered(size_t count, int seconds) const {
    // The script gets the wait limit and run_command ten seconds more, so the script can time out
    // by itself first. The result is ignored: a time-out shows in the number of messages returned.
    run_command({kScript, "wait-delivered", dir_, std::to_string(count), std::to_string(seconds)},
                seconds + 10);
    std::vector<Message> messages;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/mail/inbox/new", ec)) {
        Message m;
        m.path = entry.path().string();
        m.text = slurp(m.path);
        m.headers = header_fields(m.text);
        messages.push_back(std::move(m));
    }
    // Maildir names start with the delivery time, then a counter.
    std::sort(messages.begin(), messages.end(),
              [](const Message &a, const Message &b) { return a.path < b.path; });
    return messages;
}

std::string Postfix::log() const { return slurp(dir_ + "/maillog"); }

}  // namespace mta
