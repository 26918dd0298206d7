// Child-process and socket helpers of the vardend system tests.
#include "vardend_process.h"

#include "support/launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vdt {
namespace {

using Clock = std::chrono::steady_clock;
// The same ten seconds in two units: kWait bounds the clock loops, while kPollMs is for poll(),
// which takes milliseconds.
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kPollMs = 10000;

// Takes the port in host byte order. Port 0 lets the kernel choose one at bind.
sockaddr_in loopback(int port, const char *address = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// Binds a socket of `type` to the port; true when the port was free.
bool port_free(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa = loopback(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vardend-test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a file system error there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The kernel picks a free TCP port, but the same number may be taken for UDP, so both are probed
// and another port is tried, up to 50 times.
int free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(0);
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        // Writes the bound address back into sa, turning the requested port 0 into the one chosen.
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        // Must be closed before the probes, or the TCP probe would collide with this very socket.
        close(fd);
        int port = ntohs(sa.sin_port);
        if (port_free(SOCK_STREAM, port) && port_free(SOCK_DGRAM, port)) return port;
    }
    throw std::runtime_error("no free port");
}

// A file that cannot be opened reads as "", so wait_for can start polling before the child has
// created its output files.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Daemon::Daemon(std::vector<std::string> args, ChildSetup setup)
    : Daemon(VARDEND_PATH, std::move(args), std::move(setup)) {}

Daemon::Daemon(const std::string &program, std::vector<std::string> args, ChildSetup setup) {
    std::string out = dir_.file("stdout"), err = dir_.file("stderr");
    // The launcher may wrap the daemon (valgrind in CI: VARDEN_TEST_WRAPPER).
    vt::Launch launch = vt::launch_for(program, program, args);
    std::vector<char *> argv;
    // These pointers refer to the strings inside launch.argv, which must stay alive and unchanged
    // until execv.
    for (auto &a : launch.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The redirection comes before setup, so a hook such as output_to_null can still replace
        // it.
        dup2(o, 1);
        dup2(e, 2);
        if (setup) setup();
        execv(launch.path.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
}

Daemon::~Daemon() {
    // Once reaped, the pid may belong to an unrelated process, so it must not be signalled again.
    // dir_ is destroyed after this body, hence the output files outlast the child.
    if (pid_ > 0 && !reaped_) {
        // Under a wrapper, SIGTERM first so valgrind can still run its
        // leak check as the daemon ends; SIGKILL if it does not end.
        if (getenv("VARDEN_TEST_WRAPPER") != nullptr && kill(pid_, SIGTERM) == 0) wait_exit();
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

bool Daemon::wait_for(const std::string &file, const std::string &text) {
    auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
        if (read_file(dir_.file(file)).find(text) != std::string::npos) return true;
        // Reaping here discards the exit status, so a later wait_exit returns -1.
        if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            reaped_ = true;
            // The child may have written the text between the read above and its end, so the file
            // is read once more.
            return read_file(dir_.file(file)).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool Daemon::wait_for_stderr(const std::string &text) { return wait_for("stderr", text); }
bool Daemon::wait_for_stdout(const std::string &text) { return wait_for("stdout", text); }

int Daemon::wait_exit(int seconds) {
    if (reaped_) return -1;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // Exit code 3 gives 3; death by a signal gives -1, the same as a timeout.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::string Daemon::out() const { return read_file(dir_.file("stdout")); }
std::string Daemon::err() const { return read_file(dir_.file("stderr")); }

void output_to_null() {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
}

Finished run_to_exit(std::vector<std::string> args, Daemon::ChildSetup setup) {
    return run_to_exit(VARDEND_PATH, std::move(args), std::move(setup));
}

Finished run_to_exit(const std::string &program, std::vector<std::string> args,
                     Daemon::ChildSetup setup, int seconds) {
    Daemon d(program, std::move(args), std::move(setup));
    // On a timeout status is -1, and the output so far is still returned. The result is built
    // before d is destroyed, which ends the child and removes the files.
    int status = d.wait_exit(seconds);
    return Finished{status, d.out(), d.err()};
}

std::string hostname() {
    char name[256] = {};
    // The last byte stays zero, so the name is terminated even if it fills the buffer.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string localhost_pass(const std::string &sender) {
    return "ip=127.0.0.1\nsender=" + sender + "\nresult=pass\nreason=localhost\nsmtp_comment=(null)\n"
           "header_comment=" + hostname() + ": localhost is always allowed.\nerror=No errors\n";
}

std::string ask_udp(int port, const std::string &request, const char *from) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Binding to `from` with port 0 sets the source address the daemon sees, while the kernel
    // picks the source port.
    sockaddr_in local = loopback(0, from);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in sa = loopback(port);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    std::string reply;
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; either way the reply stays empty.
    if (poll(&p, 1, kPollMs) == 1) {
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

Connection Connection::tcp(int port, const char *address, const char *from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port, address);
    sockaddr_in local = loopback(0, from != nullptr ? from : "127.0.0.1");
    // Without `from` the bind is skipped and the kernel chooses the source address. On failure the
    // object holds -1: connected() is false, sends do nothing and reads return "".
    if ((from != nullptr && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        fd = -1;
    }
    return Connection(fd);
}

Connection Connection::unix_domain(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Stopping one byte short keeps the final zero from sa{} as terminator.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        fd = -1;
    }
    return Connection(fd);
}

// Ownership of the descriptor moves; the -1 left behind keeps the source's destructor from closing
// it too.
Connection::Connection(Connection &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection::~Connection() {
    if (fd_ >= 0) close(fd_);
}

void Connection::send(const std::string &bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
        // A stream may accept only part of the data, so the loop resumes at off. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Connection::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Gives up after kWait without progress rather than kWait in all: a long
// stream through a small receive window is slow but steady, the more so
// on a loaded machine or under valgrind.
std::string Connection::read_bytes(size_t bytes) {
    std::string got;
    auto end = Clock::now() + kWait;
    while (fd_ >= 0 && got.size() < bytes && Clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1) break;
        char buf[8192];
        // Never takes more than asked for: of 10000 bytes, a first full read of 8192 leaves a
        // limit of 1808. read_policy_replies relies on this.
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, bytes - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // Each piece restarts the limit, so three pieces arriving 8 s apart are all read, although
        // that takes 24 s.
        end = Clock::now() + kWait;
    }
    return got;
}

// A size no real stream reaches, so end of input, an error or the idle limit ends the read.
std::string Connection::read_all() { return read_bytes(static_cast<size_t>(-1) / 2); }

std::string ask_stream(Connection c, const std::string &request) {
    c.send(request);
    c.shutdown_write();
    return c.read_all();
}

namespace {
// Matches do not overlap: four newlines in a row hold two "\n\n", three hold one.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}
}  // namespace

// Reading single bytes stops exactly at the empty line ending the last wanted reply, so later
// bytes stay in the socket for the next call on the same connection.
std::string read_policy_replies(Connection &c, size_t count) {
    std::string got;
    while (count_of(got, "\n\n") < count) {
        std::string more = c.read_bytes(1);
        if (more.empty()) break;
        got += more;
    }
    return got;
}

// Only requests closed by an empty line are counted: "a=1\n\nb=2\n" waits for one reply. c is held
// by value, so the connection stays open until the replies are read and closes with the call.
std::string ask_policy(Connection c, const std::string &requests) {
    c.send(requests);
    return read_policy_replies(c, count_of(requests, "\n\n"));
}

}  // namespace vdt
