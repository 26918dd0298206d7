// A real Postfix for the tests: one instance with its own configuration
// and queue folders in a temporary folder, started in the private network
// namespace of the DNS fixture, driven by swaks from documentation-range
// client addresses, stopped and removed when the object goes.
//
// The work is done by tests/mta/postfix.sh (usable from any test
// language); this class gives C++ tests the same with RAII and bounded
// waits. Postfix, its tools and swaks run directly, never inside the
// VARDEN_TEST_WRAPPER (valgrind is for our own programs).
#ifndef VARDEN_TESTS_MTA_POSTFIX_FIXTURE_H
#define VARDEN_TESTS_MTA_POSTFIX_FIXTURE_H

#include <string>
#include <vector>

namespace mta {

struct PostfixOptions {
    // main.cf lines added after the fixture's own ("name = value"); a
    // later setting of a name wins, so these may override the defaults.
    std::vector<std::string> main_cf;
    // master.cf lines (services such as a spawn(8) policy entry).
    std::vector<std::string> master_cf;
    // smtpd runs chrooted in the queue folder, as Debian's Postfix does.
    bool chroot_smtpd = false;
};

// One finished command.
struct CommandRun {
    int status = -1;  // exit status; 128 + n when killed by signal n
    std::string out;
    std::string err;
};

// One delivered message: the whole file and its header section.
struct Message {
    std::string path;
    std::string text;
    // Header fields, each unfolded onto one line, in order.
    std::vector<std::string> headers;
    // The fields named `name` (case-insensitive), values without the name.
    std::vector<std::string> fields(const std::string &name) const;
};

class Postfix {
  public:
    // Starts the instance; ok() says whether it runs (error() why not).
    explicit Postfix(const PostfixOptions &options);
    ~Postfix();  // stops the master (its own pid) and removes the folder
    Postfix(const Postfix &) = delete;
    Postfix &operator=(const Postfix &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // The instance folder (etc/, queue/, mail/, maillog) and smtpd's port
    // on 127.0.0.1 and [::1].
    const std::string &dir() const { return dir_; }
    int port() const { return port_; }

    // One SMTP session with swaks from `client` (an address of
    // 192.0.2.0/24 or 2001:db8::/64, or loopback) with swaks' own options
    // (--from, --to, --helo, --quit-after ...). out holds the transcript.
    CommandRun swaks(const std::string &client, const std::vector<std::string> &args) const;
    // Waits (at most `seconds`) until `count` messages are delivered and
    // returns every delivered message, oldest first; fewer on time-out.
    std::vector<Message> delivered(size_t count, int seconds = 60) const;
    // The instance's log so far.
    std::string log() const;

  private:
    std::string dir_;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
};

// Runs a command (no wrapper) with standard input from /dev/null, killing
// it after `seconds`.
CommandRun run_command(const std::vector<std::string> &argv, int seconds = 120);

}  // namespace mta

#endif
