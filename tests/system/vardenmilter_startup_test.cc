// vardenmilter's start-up: a socket already in use, a path that is not a
// socket, an unknown user, a bad configuration line, each one clear line
// and status 1; a stale socket replaced; detaching with a pid file; the
// drop to another user once the socket is open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "vardend_process.h"
#include "vardenmilter_fixture.h"

namespace {

// A listening socket of the test's own.
class Listener {
  public:
    static Listener tcp(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // On Linux this permits a bind over connections in TIME_WAIT but not beside a listening
        // socket, so the milter's own bind to the port still fails while this one is open.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << std::strerror(errno);
        EXPECT_EQ(listen(fd, 4), 0);
        return Listener(fd);
    }
    static Listener unix_domain(const std::string &path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa starts zeroed and the copy stops one byte short of sun_path, so the name stays
        // terminated; a longer path would be cut and the socket bound under another name.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << std::strerror(errno);
        EXPECT_EQ(listen(fd, 4), 0);
        return Listener(fd);
    }
    // The descriptor has one owner: the source is left at -1 so that its destructor closes
    // nothing, and declaring this move leaves the class without a copy.
    Listener(Listener &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~Listener() { close(); }
    // May be called more than once: after the first call fd_ is -1 and the destructor has nothing
    // left to do. Closing does not unlink a Unix socket's path, which is how the stale file comes
    // about below.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    explicit Listener(int fd) : fd_(fd) {}
    int fd_;
};

vdt::Finished run_milter(std::vector<std::string> args) {
    // Start-up under valgrind takes a while.
    return vdt::run_to_exit(VARDENMILTER_PATH, std::move(args), nullptr, 60);
}

// Signal 0 only probes. A zombie not yet reaped counts as alive, and a process the caller may not
// signal counts as gone, since kill then fails with EPERM.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(MilterStartup, FailuresGiveOneLineAndStatusOne) {
    vdt::TempDir dir;
    int port = vdt::free_port();
    Listener taken = Listener::tcp(port);
    std::string busy_path = dir.file("busy.sock");
    Listener busy = Listener::unix_domain(busy_path);
    std::string plain_file = dir.file("plain");
    std::ofstream(plain_file) << "keep me\n";
    std::string config = dir.file("vardenmilter.conf");
    // The third line has no equals sign, hence the ":3:" in the expected error.
    std::ofstream(config) << "# settings\nsocket = unix:" << dir.file("m.sock") << "\nreject fail\n";

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string line;
    };
    // The unknown-user case uses this taken port too, yet its expected line names the user: the
    // user has to be looked up before the socket is opened.
    const std::string inet = "inet:" + std::to_string(port) + "@127.0.0.1";
    const Case cases[] = {
        {"port in use", {"-f", "-p", inet},
         "vardenmilter: error: cannot listen on " + inet + ": Address already in use\n"},
        {"live unix socket", {"-f", "-p", "unix:" + busy_path},
         "vardenmilter: error: cannot listen on unix:" + busy_path +
             ": a running process listens there\n"},
        {"not a socket", {"-f", "-p", "unix:" + plain_file},
         "vardenmilter: error: cannot listen on unix:" + plain_file + ": " + plain_file +
             " exists and is not a socket\n"},
        {"unknown user", {"-f", "-p", inet, "-u", "no-such-user"},
         "vardenmilter: -user: unknown user 'no-such-user'\n"},
        {"bad configuration line", {"-f", "-c", config},
         "vardenmilter: " + config + ":3: expected key = value\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vdt::Finished f = run_milter(c.args);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, c.line);
        EXPECT_EQ(f.out, "");
    }
    EXPECT_EQ(vdt::read_file(plain_file), "keep me\n");
}

TEST(MilterStartup, StaleUnixSocketIsReplaced) {
    vdt::TempDir dir;
    std::string path = dir.file("m.sock");
    Listener::unix_domain(path).close();  // the file stays, nobody listens
    vdt::Daemon milter(VARDENMILTER_PATH, {"-f", "-p", "unix:" + path});
    bool up = false;
    for (int i = 0; i < 6 && !up; ++i) up = milter.wait_for_stderr("listening on unix:" + path);
    EXPECT_TRUE(up) << milter.err();
    kill(milter.pid(), SIGTERM);
    EXPECT_EQ(milter.wait_exit(60), 0) << milter.err();
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";
}

TEST(MilterStartup, DetachesWritesPidFileAndDropsToTheUser) {
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    vdt::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string path = dir.file("m.sock"), pidfile = dir.file("m.pid");
    // Without -f the started process returns once the milter has detached. The pid file is read
    // straight after, so it has to be complete before that process exits.
    vdt::Finished f = run_milter({"-p", "unix:" + path, "-P", pidfile, "-u", "nobody"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");  // once detached it logs to syslog
    pid_t pid = static_cast<pid_t>(std::atoi(vdt::read_file(pidfile).c_str()));
    // atoi gives 0 for text that is no number, and kill with pid 0 would signal the test's own
    // process group, so the test stops here.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    std::string status = vdt::read_file("/proc/" + std::to_string(pid) + "/status");
    std::string uid = std::to_string(nobody->pw_uid);
    // The Uid line starts with the real, effective and saved ids. All three must have changed: a
    // saved id of 0 would let the process become root again.
    EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << status;
    // The socket is the user's, for its owner and group only.
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0770u);

    kill(pid, SIGTERM);
    // One deadline serves both loops below: if the process takes 50 seconds to end, 10 remain for
    // the socket to go. The detached milter is no child of the test, so it is polled instead of
    // waited for.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process_alive(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_alive(pid));
    // The folder is root's, which nobody may not write: the socket still
    // goes (the janitor that kept root removes it once the milter ended).
    while (lstat(path.c_str(), &st) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket left behind";
}

}  // namespace
