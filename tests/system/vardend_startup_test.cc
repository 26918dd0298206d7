// vardend start-up over real sockets: option forms, listener messages and
// failures, the socket path, the listen address and giving up root.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <chrono>
#include <csignal>

#include "support/launch.h"
#include "vardend_process.h"

#include "support/vardend_flags.h"

namespace {

using vdt::Connection;

const char *const kFlags = vt::kVardendFlags;
// The tests look for result=pass in the reply to this, so a match proves a full round trip and not
// merely an accepted connection.
const std::string kLocalRequest = "ip=127.0.0.1\nsender=start@example.org\n";

// Whether a local request over TCP gets a pass.
bool answers_over_tcp(int port, const char *address = "127.0.0.1") {
    // A connection that fails counts as no answer, so callers get false instead of a request sent
    // over a socket that did not open.
    Connection c = Connection::tcp(port, address);
    if (!c.connected()) return false;
    return vdt::ask_stream(std::move(c), kLocalRequest).find("result=pass\n") != std::string::npos;
}

// Standard output is compared whole but standard error only by its end, because option errors
// follow the parser's own diagnostic, whose wording the table leaves open.
struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err_end;  // the end of standard error
};

// All rows end with status 1, the help request included. The first three print the flag list on
// standard output; the user and group rows print nothing there.
TEST(VardendStartup, OptionsThatStop) {
    const ExitCase cases[] = {
        {"help", {"--help"}, kFlags, "\n"},
        {"help letter without value", {"-h"}, kFlags, "Invalid argument\n"},
        {"unknown option", {"--no-such-option"}, kFlags, "Invalid argument\n"},
        {"unknown user", {"-u", "no-such-user-vd"}, "", "Failed to find user no-such-user-vd\nUnknown user\n"},
        {"unknown group", {"--setgroup=no-such-group-vd"}, "",
         "Failed to find user no-such-group-vd\nUnknown group\n"},
    };
    for (const auto &c : cases) {
        vdt::Finished f = vdt::run_to_exit(c.args);
        EXPECT_EQ(f.status, 1) << c.name;
        EXPECT_EQ(f.out, c.out) << c.name;
        // This must stop the test before the subtraction below: with 10 bytes of output and the 17
        // bytes of "Invalid argument\n", the unsigned difference would wrap round and substr would
        // throw. With 50 bytes the comparison starts at 50 - 17 = 33.
        ASSERT_GE(f.err.size(), c.err_end.size()) << c.name << ": " << f.err;
        EXPECT_EQ(f.err.substr(f.err.size() - c.err_end.size()), c.err_end) << c.name;
    }
    // Without a value the parser's own diagnostic comes first.
    EXPECT_GT(vdt::run_to_exit({"-h"}).err.size(), std::strlen("Invalid argument\n"));
}

// The configuration file opens the listeners it names; a bad line stops
// the start with the file and the line, before any listener opens.
TEST(VardendStartup, ConfigurationFile) {
    vdt::TempDir dir;
    int port = vdt::free_port();
    const std::string good = dir.file("good.conf"), bad = dir.file("bad.conf");
    std::ofstream(good) << "# test\ntcpport = " << port << "\n";
    {
        vdt::Daemon d({"--config=" + good});
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(port) + "\n"))
            << d.err();
        EXPECT_TRUE(answers_over_tcp(port));
    }
    std::ofstream(bad) << "tcpport = " << port << "\n\npathmode = 999\n";
    vdt::Finished f = vdt::run_to_exit({"--config", bad});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, bad + ":3: Invalid mode 999: give an octal mode such as 660\n");
    EXPECT_FALSE(Connection::tcp(port).connected());
}

TEST(VardendStartup, LongOptionWithEqualsOpensTcp) {
    int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port)});
    // The newline belongs to the awaited text so that a longer number beginning with the same
    // digits cannot match.
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(port) + "\n")) << d.err();
    EXPECT_TRUE(answers_over_tcp(port));
}

// "-tcpport 825" is the letter t with the value "cpport": no port, so the
// daemon refuses to start rather than run without the listener asked for.
TEST(VardendStartup, OneDashLongNameIsALetterWithAValue) {
    int tcp = vdt::free_port();
    vdt::Finished f = vdt::run_to_exit({"-tcpport", std::to_string(tcp)});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "Invalid port cpport: give 1 to 65535\n");
    EXPECT_FALSE(Connection::tcp(tcp).connected());
}

TEST(VardendStartup, ListensOnLoopbackUnlessAskedForMore) {
    int port = vdt::free_port();
    {
        vdt::Daemon d({"--tcpport=" + std::to_string(port)});
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
        EXPECT_TRUE(answers_over_tcp(port, "127.0.0.1"));
        EXPECT_FALSE(Connection::tcp(port, "127.0.0.2").connected()) << "bound beyond 127.0.0.1";
    }
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--address=0.0.0.0"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    // The same address now answers, which shows that the refusal above came from the bound address
    // and not from an unreachable one.
    EXPECT_TRUE(answers_over_tcp(port, "127.0.0.2"));
}

// Holds a port the way another program would.
int occupy(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // The wildcard address covers every local one, so the port collides whichever address the
    // daemon binds.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // A datagram socket holds its port by bind alone; a stream socket listens as well, as a
    // running server would.
    if (type == SOCK_STREAM) listen(fd, 1);
    // The caller owns the descriptor and has to keep it open until the daemon has given up.
    return fd;
}

TEST(VardendStartup, PortInUseEndsStartUp) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int port = vdt::free_port();
        int held = occupy(type, port);
        std::string option = type == SOCK_DGRAM ? "--udpport=" : "--tcpport=";
        vdt::Finished f = vdt::run_to_exit({option + std::to_string(port)});
        EXPECT_EQ(f.status, 1);
        // Standard error is compared whole, so a line claiming an open listener before the failure
        // would fail the test too.
        EXPECT_EQ(f.err, "bind: Address already in use\nFailed to bind socket\n");
        close(held);
    }
}

// A step that fails after the socket files were made takes them away
// again: the next start must not find a file nobody listens on.
TEST(VardendStartup, LaterFailureRemovesTheSocketFiles) {
    vdt::TempDir dir;
    const std::string path = dir.file("query.sock");
    const std::string policy_path = dir.file("policy.sock");
    const int port = vdt::free_port();
    const int held = occupy(SOCK_STREAM, port);
    const std::string not_socket = dir.file("not-a-socket");
    std::ofstream(not_socket) << "keep me\n";
    const std::string opened = "Accepting connections on " + path + "\n";
    const std::string in_use = "bind: Address already in use\nFailed to bind socket\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"policy port in use", {"--path=" + path, "--policy-port=" + std::to_string(port)}, opened + in_use},
        {"policy path not a socket", {"--path=" + path, "--policy-path=" + not_socket},
         opened + "unlink: " + not_socket + " is not a socket\nFailed to unlink socket\n"},
        {"metrics port in use",
         {"--path=" + path, "--policy-path=" + policy_path, "--metrics-port=" + std::to_string(port)},
         opened + "Accepting connections on " + policy_path + "\n" + in_use},
    };
    for (const auto &c : cases) {
        vdt::Finished f = vdt::run_to_exit(c.args);
        EXPECT_EQ(f.status, 1) << c.name;
        EXPECT_EQ(f.err, c.err) << c.name;
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0) << c.name << ": the query socket file stayed";
        EXPECT_NE(lstat(policy_path.c_str(), &st), 0) << c.name << ": the policy socket file stayed";
    }
    EXPECT_EQ(vdt::read_file(not_socket), "keep me\n");
    close(held);
}

// A socket file at `path` as a crashed daemon leaves it: nobody listens.
void leave_stale_socket(const std::string &path, bool keep_listening, int *fd_out) {
    // With keep_listening the socket stays open and its descriptor goes to *fd_out, which the
    // caller closes. Without it fd_out is not touched and may be null.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte less than its size is copied, so the path stays
    // terminated; a longer one would be cut short.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // A failed ASSERT returns from this helper only, not from the calling test, and needs a void
    // function, which is why the descriptor travels through a pointer.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    if (keep_listening) {
        listen(fd, 1);
        *fd_out = fd;
    } else {
        // Closing a Unix socket does not remove its file. The path stays while connections to it
        // are refused, which is exactly the stale state.
        close(fd);
    }
}

TEST(VardendStartup, SocketPathHandling) {
    vdt::TempDir dir;
    {
        const std::string path = dir.file("stale.sock");
        leave_stale_socket(path, false, nullptr);
        vdt::Daemon d({"--path=" + path});
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + path + "\n")) << d.err();
        EXPECT_NE(vdt::ask_stream(Connection::unix_domain(path), kLocalRequest).find("result=pass\n"),
                  std::string::npos);
    }
    {
        const std::string path = dir.file("live.sock");
        int live = -1;
        leave_stale_socket(path, true, &live);
        vdt::Finished f = vdt::run_to_exit({"--path=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "bind: Address already in use\nFailed to bind socket\n");
        // Nobody calls accept here: a Unix connection succeeds as soon as it is queued, so this
        // shows that the path still leads to the listening socket.
        EXPECT_TRUE(Connection::unix_domain(path).connected()) << "the live socket was taken away";
        close(live);
    }
    {
        // A live socket whose listener takes nobody: the check for a stale
        // socket must not wait for room in its queue.
        const std::string path = dir.file("full.sock");
        int live = -1;
        leave_stale_socket(path, true, &live);
        // A second listen on the same socket only changes its queue length. Linux still admits a
        // connection at 0, so the loop below fills the queue until one is turned away instead of
        // relying on a count.
        ASSERT_EQ(listen(live, 0), 0);
        std::vector<int> waiting;
        for (;;) {
            // Without SOCK_NONBLOCK the connect that finds the queue full would block, and the
            // test would hang here.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            bool queued = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            // Stored before the check, so that the descriptor that was turned away is closed with
            // the others.
            waiting.push_back(fd);
            if (!queued) break;
        }
        vdt::Finished f = vdt::run_to_exit({"--path=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "bind: Address already in use\nFailed to bind socket\n");
        for (int fd : waiting) close(fd);
        close(live);
    }
    {
        const std::string path = dir.file("precious.txt");
        std::ofstream(path) << "keep me\n";
        vdt::Finished f = vdt::run_to_exit({"--path=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "unlink: " + path + " is not a socket\nFailed to unlink socket\n");
        // Unchanged contents show that the file was neither removed nor replaced nor emptied.
        EXPECT_EQ(vdt::read_file(path), "keep me\n");
    }
    {
        // The 120 letters alone exceed the 107 bytes that fit in sun_path beside its terminator,
        // so the length of the temporary directory's name does not matter.
        const std::string path = dir.path() + "/" + std::string(120, 'p');
        vdt::Finished f = vdt::run_to_exit({"--path=" + path});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err, "Socket path " + path + " is too long: at most 107 bytes\nFailed to bind socket\n");
    }
}

// The numbers of a "Uid:" or "Gid:" or "Groups:" line of a status file.
std::vector<long> status_numbers(const std::string &status_file, const std::string &key) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
        // A line shorter than the key compares unequal as well, so the substr below starts within
        // the line or at its end.
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream s(line.substr(key.size()));
        std::vector<long> v;
        for (long n; s >> n;) v.push_back(n);
        return v;
    }
    // A file that cannot be opened, or one without the key, gives an empty list. That equals none
    // of the expected values, so the caller's check fails instead of passing unnoticed.
    return {};
}

TEST(VardendStartup, GivesUpRootAfterOpeningListeners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    const passwd *nobody = getpwnam("nobody");
    const group *nogroup = getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
    // Held as long to match what status_numbers returns.
    const long uid = nobody->pw_uid, gid = nogroup->gr_gid;

    vdt::TempDir dir;
    const std::string path = dir.file("drop.sock");
    int port = vdt::free_port();
    // A port below 1024 needs root: open before the drop, served after it.
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=825", "--path=" + path,
                   "--pathuser=nobody", "--pathgroup=nogroup", "--pathmode=660", "--setuser=nobody",
                   "--setgroup=nogroup", "--workers=2"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + path + "\n")) << d.err();

    struct stat st;
    // lstat looks at the path itself, so a symbolic link to a socket would not pass for one.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid));
    // The mask keeps the set-id and sticky bits, so the mode has to be exactly 0660. It also shows
    // that the option is read as octal: decimal 660 would be 01224.
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // Requests on every listener, so the workers run, then the identity of
    // every thread of the daemon.
    EXPECT_NE(vdt::ask_stream(Connection::unix_domain(path), kLocalRequest).find("result=pass\n"), std::string::npos);
    EXPECT_TRUE(answers_over_tcp(825));
    EXPECT_NE(vdt::ask_udp(port, kLocalRequest).find("result=pass\n"), std::string::npos);
    // Linux keeps credentials per thread, and this directory has one entry for each. Looking at
    // the process alone would miss a worker still running as root.
    const std::string tasks = "/proc/" + std::to_string(d.pid()) + "/task";
    DIR *dp = opendir(tasks.c_str());
    ASSERT_NE(dp, nullptr);
    int threads = 0;
    while (dirent *e = readdir(dp)) {
        if (e->d_name[0] == '.') continue;
        const std::string status = tasks + "/" + e->d_name + "/status";
        // The line holds the real, effective, saved and filesystem ids, hence four equal numbers;
        // a saved id of 0 would let the thread take root back.
        EXPECT_EQ(status_numbers(status, "Uid:"), std::vector<long>(4, uid)) << status;
        EXPECT_EQ(status_numbers(status, "Gid:"), std::vector<long>(4, gid)) << status;
        // Braces make a list holding the one number gid; parentheses would make gid zeros. Root's
        // supplementary groups must be gone.
        EXPECT_EQ(status_numbers(status, "Groups:"), std::vector<long>{gid}) << status;
        ++threads;
    }
    closedir(dp);
    // 1 + 2 + 2 with --workers=2. The bound also catches a loop that found no entries and so
    // compared nothing.
    EXPECT_GE(threads, 5) << "main thread and two workers of each kind";
}

// A socket file in a folder of root's, which the daemon may not write once
// it runs as nobody, is still removed at SIGTERM; so is the policy
// service's.
TEST(VardendStartup, SocketFilesGoAtTheStopAlsoAfterGivingUpRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    vdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("query.sock"), policy = dir.file("policy.sock");
    vdt::Daemon d({"--path=" + path, "--policy-path=" + policy, "--pathuser=nobody", "--setuser=nobody"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + policy + "\n")) << d.err();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((lstat(path.c_str(), &st) == 0 || lstat(policy.c_str(), &st) == 0) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "query socket left behind";
    EXPECT_NE(lstat(policy.c_str(), &st), 0) << "policy socket left behind";
    EXPECT_EQ(d.err().find("unlink:"), std::string::npos) << d.err();  // the daemon's own complaint
}

// Started as nobody, the daemon stops with a message at the first step
// that needs root rather than run on without it.
TEST(VardendStartup, StartedWithoutRootItStopsWhereRootIsNeeded) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    vdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("owned.sock");
    const std::string port = std::to_string(vdt::free_port());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        // The socket file gets its owner before the daemon listens on it:
        // when that fails, the socket was never open to clients.
        {"socket owner", {"--path=" + path, "--pathuser=root"},
         "chown: Operation not permitted\nFailed to set the owner of socket " + path + "\n"},
        {"user root", {"--udpport=" + port, "--setuser=root"},
         "Accepting datagrams on " + port + "\nsetgid: Operation not permitted\nFailed to set group 0\n"},
    };
    for (const auto &c : cases) {
        // As the user nobody, from a copy that user can execute wherever
        // the checkout is.
        vdt::Finished f = vdt::run_to_exit(vt::reachable_copy(VARDEND_PATH), c.args, [uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        });
        EXPECT_EQ(f.status, 1) << c.name;
        EXPECT_EQ(f.err, c.err) << c.name;
    }
}

}  // namespace
