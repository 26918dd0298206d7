// The loopback DNS server's query log: what real DNS was asked.
#ifndef VARDEN_TESTS_DNS_QUERY_LOG_H
#define VARDEN_TESTS_DNS_QUERY_LOG_H

#include <ctype.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vt {

// True inside tests/dns/run-with-dns.sh, where 127.0.0.1:53 serves the
// zones of tests/dns/zones.
inline bool have_test_dns() { return getenv("VARDEN_TEST_DNS") != nullptr; }

// How often the server has been asked for `name` (letter case and a
// trailing dot do not matter) with the type mnemonic `type` ("TXT", "A",
// ...). Names of each test are its own, so parallel tests do not mix.
inline long dns_queries(std::string name, const std::string &type) {
    const char *path = getenv("VARDEN_DNS_QUERY_LOG");
    if (path == nullptr) return -1;
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::ifstream in(path);
    std::string line, want = name + " " + type;
    long n = 0;
    while (std::getline(in, line))
        if (line == want) ++n;
    return n;
}

// dns_queries once the server has noted `want` questions for the name, or
// after 2 s: it notes a question when it handles it, and one asked ahead
// may still be on its way when the check that sent it has ended.
inline long dns_queries_settled(const std::string &name, const std::string &type, long want) {
    long n = dns_queries(name, type);
    for (int i = 0; i < 100 && n < want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = dns_queries(name, type);
    }
    return n;
}

}  // namespace vt

#define VT_REQUIRE_TEST_DNS()                                                              \
    do {                                                                                   \
        if (!vt::have_test_dns())                                                          \
            GTEST_FAIL() << "needs the loopback DNS server: run the tests through "        \
                            "scripts/test.sh or tests/dns/run-with-dns.sh";                \
    } while (0)

#endif
