// vardenmilter as the system tests run it: the real program in the
// foreground on a free loopback port (inside VARDEN_TEST_WRAPPER, so
// under valgrind in CI), a real Postfix whose smtpd_milters points at it,
// and python3-authres (tests/system/authres_read.py) reading the
// Authentication-Results fields it wrote.
#ifndef VARDEN_TESTS_SYSTEM_VARDENMILTER_FIXTURE_H
#define VARDEN_TESTS_SYSTEM_VARDENMILTER_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "mta/postfix_fixture.h"
#include "vardend_process.h"

namespace vmt {

// The authserv-id every test milter uses.
constexpr const char kAuthservId[] = "mx.varden.test";

class Milter {
  public:
    // Starts vardenmilter -f -p inet:PORT@127.0.0.1 -authserv-id=... plus
    // `args` (later settings win).
    explicit Milter(std::vector<std::string> args = {});
    ~Milter();  // SIGTERM, then waits for the end (libmilter looks every 5 s)
    Milter(const Milter &) = delete;
    Milter &operator=(const Milter &) = delete;

    // Waits until the milter says it listens; false when it ended first.
    bool ready();
    int port() const { return port_; }
    // What it logged so far (standard error in the foreground).
    std::string log() const { return daemon_->err(); }
    // Stops it and returns its exit status (-1 when it did not end).
    int stop();

  private:
    int port_;
    std::unique_ptr<vdt::Daemon> daemon_;
    int status_ = -2;
};

// A milter and a Postfix that uses it; `main_cf` adds Postfix settings.
struct MailRig {
    explicit MailRig(std::vector<std::string> milter_args = {},
                     std::vector<std::string> main_cf = {});
    // Checks both run; a failed assertion message otherwise ("" when fine).
    std::string trouble();
    Milter milter;
    mta::Postfix postfix;
};

// The Authentication-Results values as python3-authres reads them, one
// line each: "id=<authserv-id> | spf=<result> smtp.mailfrom=<value> ..."
// or "error: ..." (folding undone first).
std::vector<std::string> read_auth_results(const std::vector<std::string> &values);

// The index of the first header field named `name` (any case), or -1.
int field_index(const mta::Message &message, const std::string &name);

}  // namespace vmt

#endif
