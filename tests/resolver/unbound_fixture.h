// A recursive resolver for the tests: one Unbound with its own
// configuration in a temporary folder (tests/resolver/unbound.sh), inside
// the private network namespace of the DNS fixture, asking the test DNS
// server for every test name; stopped and removed when the object goes.
// Programs reach it through a mount namespace of their own whose
// /etc/resolv.conf names it alone (through()), so the test process and
// every other test keep asking the test DNS server directly.
#ifndef VARDEN_TESTS_RESOLVER_UNBOUND_FIXTURE_H
#define VARDEN_TESTS_RESOLVER_UNBOUND_FIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace resolver {

struct UnboundOptions {
    // Where the test DNS server is that the stub zones name.
    std::string upstream = "127.0.0.1";
    // Further server: settings ("name: value"), after the fixture's own.
    std::vector<std::string> settings;
};

// A loopback address of this test process's own (127.A.B.C from the
// process id), so tests run side by side never share a listener; `net`
// tells uses apart (53: a resolver, 54: a DNS server of a test's own).
std::string own_loopback(int net);

class Unbound {
  public:
    explicit Unbound(const UnboundOptions &options = {});
    ~Unbound();  // stops Unbound (its own pid) and removes the folder
    Unbound(const Unbound &) = delete;
    Unbound &operator=(const Unbound &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &address() const { return address_; }
    // unbound-control stats_noreset, name to value ("total.num.cachehits").
    std::map<std::string, double> stats() const;
    // The resolver's log so far.
    std::string log() const;
    // Run in a child just before exec (a vdt::Daemon setup): the child
    // gets a mount namespace of its own with this resolver's resolv.conf
    // on /etc/resolv.conf. Ends the child with status 125 when it cannot.
    std::function<void()> through() const;

  private:
    std::string dir_;
    std::string address_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace resolver

#endif
