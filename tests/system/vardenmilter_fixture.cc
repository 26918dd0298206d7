// vardenmilter's system-test fixture: see vardenmilter_fixture.h.
#include "vardenmilter_fixture.h"

#include <signal.h>

#include <algorithm>
#include <cctype>

namespace vmt {
namespace {

// Runs a milter and a Postfix as a pair and turns what they produce into values a test can
// compare. The port chosen in the Milter constructor goes into both the milter's -p argument and
// Postfix's smtpd_milters, which is what joins the two. Settings from a test are appended after
// the defaults. After delivery, read_auth_results and field_index reduce header fields to lines
// and positions.
std::vector<std::string> milter_args(int port, std::vector<std::string> extra) {
    std::vector<std::string> args{"-f", "-p", "inet:" + std::to_string(port) + "@127.0.0.1",
                                  std::string("-authserv-id=") + kAuthservId};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

mta::PostfixOptions postfix_for(int port, const std::vector<std::string> &extra) {
    mta::PostfixOptions o;
    o.main_cf = {
        "smtpd_milters = inet:127.0.0.1:" + std::to_string(port),
        // A milter that fails must show, not be passed over.
        "milter_default_action = tempfail",
        // Room for a milter under valgrind.
        "milter_connect_timeout = 120s",
        "milter_command_timeout = 300s",
        "milter_content_timeout = 300s",
    };
    o.main_cf.insert(o.main_cf.end(), extra.begin(), extra.end());
    return o;
}


}  // namespace

Milter::Milter(std::vector<std::string> args) : port_(vdt::free_port()) {
    daemon_ = std::make_unique<vdt::Daemon>(VARDENMILTER_PATH, milter_args(port_, std::move(args)));
}

Milter::~Milter() { stop(); }

bool Milter::ready() {
    // Each wait gives up after 10 s; valgrind may need several.
    for (int i = 0; i < 6; ++i) {
        if (daemon_->wait_for_stderr("vardenmilter: listening on ")) return true;
        // A logged error means that the listening line will not come, so the remaining rounds are
        // skipped.
        if (daemon_->err().find("vardenmilter: error:") != std::string::npos) return false;
    }
    return false;
}

int Milter::stop() {
    // -2 stands for not stopped yet and differs from the -1 of a milter that did not end. The
    // destructor can therefore follow an explicit stop without signalling a process id that may
    // belong to another process by then.
    if (status_ != -2) return status_;
    kill(daemon_->pid(), SIGTERM);
    status_ = daemon_->wait_exit(60);
    return status_;
}

// milter has to stay declared before postfix: its port is read while postfix is built, and
// destruction in reverse order takes Postfix away before its milter.
MailRig::MailRig(std::vector<std::string> milter_args, std::vector<std::string> main_cf)
    : milter(std::move(milter_args)), postfix(postfix_for(milter.port(), main_cf)) {}

std::string MailRig::trouble() {
    if (!milter.ready()) return "vardenmilter did not start: " + milter.log();
    if (!postfix.ok()) return postfix.error();
    return "";
}

// The values reach the shell as positional parameters, with "sh" filling $0, so quotes and
// semicolons in them are not interpreted.
std::vector<std::string> read_auth_results(const std::vector<std::string> &values) {
    // The header test's reader takes one unfolded field per line.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "printf '%s\\n' \"$@\" | /usr/bin/python3 " VARDEN_AUTHRES_READ,
                                  "sh"};
    for (std::string v : values) {
        // Only the line break goes; the blank that starts a continuation stays, so "a;\n b"
        // becomes "a; b".
        v.erase(std::remove(v.begin(), v.end(), '\n'), v.end());
        argv.push_back("Authentication-Results: " + v);
    }
    mta::CommandRun run = mta::run_command(argv, 60);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        if (end == std::string::npos) end = run.out.size();
        lines.push_back(run.out.substr(start, end - start));
        start = end + 1;
    }
    // The extra line makes a comparison with the expected list fail and shows the reason in it.
    if (run.status != 0) lines.push_back("reader failed: " + run.err);
    return lines;
}

int field_index(const mta::Message &message, const std::string &name) {
    auto lower = [](std::string s) {
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string want = lower(name) + ":";
    // The colon is part of the comparison: "Received" is compared as "received:" with "received-"
    // and so does not match Received-SPF.
    for (size_t i = 0; i < message.headers.size(); ++i)
        if (lower(message.headers[i].substr(0, want.size())) == want) return static_cast<int>(i);
    return -1;
}

}  // namespace vmt
