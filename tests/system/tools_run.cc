// Runs a program as a process and collects what it writes.
#include "system/tools_run.h"

#include "support/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

// Starts a child with its standard streams on pipes, serves them in one poll loop until both
// outputs have ended, then reaps the child and folds its wait status into one number. The text
// helpers work afterwards on the collected strings and touch no process. Failing to create the
// pipes or the process throws; what happens to a child that did start shows in its status and
// output. Ignoring SIGPIPE is a setting of the whole test process and stays after the call.
extern char **environ;

namespace vt {

namespace {

// Closes a descriptor once and forgets it.
void close_fd(int &fd) {
    // The value -1 marks a stream as finished; the loop in run_program skips such entries, and a
    // second call does nothing.
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ProgramRun run_program(const std::string &path, const std::string &name,
                       const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds) {
    // A program that ends without reading its input must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the dup2
    // copies. A child holding the write end of its own standard input would never see its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    // The launcher may wrap the program (valgrind in CI: VARDEN_TEST_WRAPPER).
    Launch launch = launch_for(path, name, args);
    // These pointers refer to the strings inside launch, which must therefore live unchanged until
    // the spawn; the array has to end in a null pointer.
    std::vector<char *> argv;
    for (auto &w : launch.argv) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, launch.path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: with out[1] still open here, reading out[0] would
    // never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + path);
    }

    // Feed standard input and drain both outputs together, so neither side
    // can block the other on a full pipe.
    ProgramRun run;
    // The index is the stream's number in the child: 0 input, 1 output, 2 error.
    int fds[3] = {in[1], out[0], err[0]};
    // Poll promises room for some bytes, not for the whole input, so a blocking write could still
    // hang.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) close_fd(fds[0]);
    time_t deadline = time(nullptr) + timeout_seconds;
    bool killed = false;
    // Only the outputs decide the end, so a child that never reads its input cannot keep the loop
    // going.
    while (fds[1] >= 0 || fds[2] >= 0) {
        struct pollfd p[3];
        int n = 0;
        // Maps poll slots back to streams, since finished ones are left out: once the input is
        // closed, slot 0 is stream 1.
        int which[3];
        for (int i = 0; i < 3; ++i) {
            if (fds[i] < 0) continue;
            p[n] = {fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
            which[n++] = i;
        }
        // Waking at least once a second lets the deadline be checked while the child is silent.
        if (poll(p, n, 1000) < 0) {
            if (errno == EINTR) continue;
            kill(pid, SIGKILL);
            break;
        }
        if (time(nullptr) > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        for (int k = 0; k < n; ++k) {
            int i = which[k];
            // Hang-ups and errors count as events too; the read or write that follows then fails
            // or returns 0 and closes the stream.
            if (p[k].revents == 0) continue;
            if (i == 0) {
                ssize_t w = write(fds[0], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) close_fd(fds[0]);
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i], buf, sizeof buf);
            if (r <= 0) {
                close_fd(fds[i]);
                continue;
            }
            (i == 1 ? run.out : run.err).append(buf, static_cast<size_t>(r));
        }
    }
    for (int &fd : fds) close_fd(fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed at the deadline by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

namespace {

// "Debug: ..." or "<file>:<line>" padded with blanks, then " Debug: ...".
bool is_debug_line(const std::string &line) {
    const std::string word = "Debug: ";
    if (line.compare(0, word.size(), word) == 0) return true;
    // For "spf.c:12   Debug: x" the colon is followed by the digits 12, then blanks, then the
    // word. A blank before the colon rules the line out.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    size_t i = colon + 1, digits = i;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == digits || i >= line.size() || line[i] != ' ') return false;
    while (i < line.size() && line[i] == ' ') ++i;
    return line.find(' ', 0) >= colon && line.compare(i, word.size(), word) == 0;
}

}  // namespace

std::string drop_debug_lines(const std::string &err, int *removed) {
    std::istringstream in(err);
    std::string line, kept;
    bool after_debug = false;
    *removed = 0;
    while (std::getline(in, line)) {
        if (is_debug_line(line)) {
            ++*removed;
            after_debug = true;
            continue;
        }
        // Only one empty line directly behind a debug line is dropped; a second one is kept as the
        // program's own output.
        if (after_debug && line.empty()) {
            after_debug = false;
            continue;
        }
        after_debug = false;
        // Kept lines get a line end even if the last one had none.
        kept += line + "\n";
    }
    return kept;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vt
