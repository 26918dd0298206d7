// vardend over real sockets: the framing and start-up faults that could
// forge a result, cut a reply or open the wrong listener, one row each.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/launch.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;
using vdt::hostname;
using vdt::kNoIp;
using vdt::localhost_pass;

const std::string kLineTooLong = "result=unknown\nreason=Request line too long: at most 8191 bytes in a line\n";
const std::string kDatagramTooLong = "result=unknown\nreason=Request too long: at most 4095 bytes in a datagram\n";

// How a row is sent: as one datagram, over TCP and the UNIX socket, or as
// a start-up of its own.
enum class Way { kDatagram, kStream, kStartup };

struct MendCase {
    const char *name;
    Way way;
    std::string request = "";            // kDatagram, kStream: the bytes sent
    std::vector<std::string> args = {};  // kStartup: the command line
    std::string want = "";               // the reply, or the end of standard error
    int status = 1;                 // kStartup: the exit status
    std::function<void()> setup = nullptr;  // kStartup: run in the child
    std::string no_file = "";       // kStartup: a path that must not exist after
};

MendCase sent(const char *name, Way way, std::string request, std::string want) {
    MendCase c{name, way};
    c.request = std::move(request);
    c.want = std::move(want);
    return c;
}

MendCase startup(const char *name, std::vector<std::string> args, std::string err_end) {
    MendCase c{name, Way::kStartup};
    c.args = std::move(args);
    c.want = std::move(err_end);
    return c;
}

std::vector<MendCase> mend_cases(const vdt::TempDir &dir) {
    const std::string long_sender(5000, 's');
    const std::string shown_sender(4094 - localhost_pass("").size(), 's');
    const std::string datagram_head = "ip=127.0.0.1\nsender=d@example.org\n";
    const std::string socket_path = dir.file("chown.sock");
    std::vector<MendCase> cases = {
        // "helo=" and 8186 characters filled the old 8191-byte piece, so the
        // rest of the line was read as a line of its own and set ip.
        sent("key smuggled behind a long line", Way::kStream,
         "sender=u@fail.example\nhelo=" + std::string(8186, 'h') + "ip=127.0.0.1\n\n", kLineTooLong + kNoIp),
        // A line of exactly 8191 characters left its LF as an empty line,
        // ending the request early and shifting every later reply.
        sent("a line of the longest length ends nothing", Way::kStream,
         "ip=127.0.0.1\nhelo=" + std::string(8186, 'h') + "\nsender=one@example.org\n\n"
         "ip=127.0.0.1\nsender=two@example.org\n\n",
         localhost_pass("one@example.org") + localhost_pass("two@example.org") + kNoIp),
        // Only the first 4095 bytes were read: "ip=192.0.2.101" was checked
        // as 192.0.2.10.
        sent("a datagram that does not fit is refused", Way::kDatagram,
         "sender=u@fail.example\n" + std::string(4074, 'x') + "\nip=192.0.2.101\n", kDatagramTooLong),
        sent("a datagram that just fits is checked", Way::kDatagram,
         datagram_head + std::string(4095 - datagram_head.size(), 'x'), localhost_pass("d@example.org")),
        sent("a bare CR in a datagram does not start a line", Way::kDatagram,
         "sender=x@fail.example\rip=127.0.0.1\n", kNoIp),
        sent("CRLF datagrams are read as before", Way::kDatagram, "ip=127.0.0.1\r\nsender=crlf@example.org\r\n",
         localhost_pass("crlf@example.org")),
        // The reply was cut at 4095 bytes: result= and error= were lost and
        // the next reply was glued to the cut line.
        sent("a long sender is shortened, the reply stays whole", Way::kStream,
         "ip=127.0.0.1\nsender=" + long_sender + "\n\n", localhost_pass(shown_sender) + kNoIp),
        sent("a long sender in a datagram", Way::kDatagram, "ip=127.0.0.1\nsender=" + std::string(4000, 's') + "\n",
         localhost_pass(std::string(4094 - localhost_pass("").size(), 's'))),
        // Ports wrapped (65536 listened on a random port) or read as 0.
        startup("a port that would wrap", {"--udpport=65536"}, "Invalid port 65536: give 1 to 65535\n"),
        startup("a port that is a word", {"--tcpport=abc"}, "Invalid port abc: give 1 to 65535\n"),
        startup("port zero", {"--tcpport=0"}, "Invalid port 0: give 1 to 65535\n"),
        // An empty path made an abstract socket that file modes do not guard.
        startup("an empty socket path", {"--path="}, "Invalid socket path: give the name of a file\n"),
    };
    if (geteuid() == 0) {
        // Started as nobody, the chown to root fails: no socket file stays.
        const passwd *nobody = getpwnam("nobody");
        const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
        const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
        MendCase c = startup("a failed chown leaves no socket file", {"--path=" + socket_path, "--pathuser=root"},
                             "Failed to set the owner of socket " + socket_path + "\n");
        c.setup = [uid, gid] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        };
        c.no_file = socket_path;
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(VardendMends, OneRowEach) {
    vdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const int port = vdt::free_port();
    const std::string socket = dir.file("vardend.sock");
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port), "--path=" + socket});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + socket + "\n")) << d.err();
    for (const auto &c : mend_cases(dir)) {
        switch (c.way) {
        case Way::kDatagram:
            EXPECT_EQ(vdt::ask_udp(port, c.request), c.want) << c.name;
            break;
        case Way::kStream:
            EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), c.request), c.want) << c.name << " (tcp)";
            EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(socket), c.request), c.want) << c.name << " (unix)";
            break;
        case Way::kStartup: {
            // A row started as another user runs a copy that user can reach.
            vdt::Finished f = c.setup ? vdt::run_to_exit(vt::reachable_copy(VARDEND_PATH), c.args, c.setup)
                                      : vdt::run_to_exit(c.args);
            EXPECT_EQ(f.status, c.status) << c.name;
            ASSERT_GE(f.err.size(), c.want.size()) << c.name << ": " << f.err;
            EXPECT_EQ(f.err.substr(f.err.size() - c.want.size()), c.want) << c.name;
            struct stat st;
            if (!c.no_file.empty()) {
                EXPECT_NE(lstat(c.no_file.c_str(), &st), 0) << c.name << ": file stayed";
            }
            break;
        }
        }
    }
}

}  // namespace
