// What only the c-ares layer does: truncated answers over TCP, the check's
// budget cutting off UDP and TCP waits, servers named by the caller, no
// socket per question, hostile replies from a server of the test's own on
// loopback, and an "mx" whose exchanges all answer with large records. The answers both resolver layers share are tested in
// resolv_test.cc.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dns/dns_print.h"
#include "dns/dns_wire.h"
#include "dns/query_log.h"
#include "dns/spf_dns_budget.h"
#include "support/log_capture.h"

namespace {

using vt::LayerPtr;
using vt::print_rr;
using vt::RrPtr;

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class AresTest : public vt::LogCaptureTest {};

TEST_F(AresTest, TruncatedAnswerIsAskedAgainOverTcp) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    const long before = vt::dns_queries("short.dns.test", "TXT");
    RrPtr rr(SPF_dns_lookup(ares.get(), "short.dns.test", SPF_DNS_RR_TXT, 1));
    // The UDP answer holds no record: only the TCP one can give it.
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [v=spf1 ip4:192.0.2.5 -all]");
    EXPECT_EQ(vt::dns_queries("short.dns.test", "TXT"), before + 2);
}

// A budget shorter than the resolver's own time-out ends the wait: over
// UDP for a server that never answers, over TCP for one that answers UDP
// truncated and then holds the connection, and for an answer that would
// come after the budget.
TEST_F(AresTest, TheBudgetCutsOffEveryWait) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    const struct {
        const char *domain;
        int type;
        long queries;  // the server sees UDP and TCP questions alike
    } cases[] = {
        {"silent.dns.test", SPF_DNS_RR_A, 1},
        {"tcp-silent.dns.test", SPF_DNS_RR_TXT, 2},
        {"late.dns.test", SPF_DNS_RR_A, 1},
    };
    for (const auto &c : cases) {
        const long before = vt::dns_queries(c.domain, c.type == SPF_DNS_RR_A ? "A" : "TXT");
        const auto start = std::chrono::steady_clock::now();
        varden::DnsBudget budget(300);
        RrPtr rr(SPF_dns_lookup(ares.get(), c.domain, c.type, 1));
        EXPECT_EQ(print_rr(rr.get()), "herrno=2") << c.domain;
        EXPECT_TRUE(budget.ran_out()) << c.domain;
        // Well before the resolver's own first time-out of 2 s.
        EXPECT_LT(ms_since(start), 1500) << c.domain;
        EXPECT_EQ(vt::dns_queries(c.domain, c.type == SPF_DNS_RR_A ? "A" : "TXT"), before + c.queries) << c.domain;
    }
    // Without a budget the late answer is still in time for the resolver.
    RrPtr late(SPF_dns_lookup(ares.get(), "late.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(late.get()), "herrno=0 [192.0.2.8]");
    // And a budget that is long enough changes nothing.
    varden::DnsBudget roomy(10000);
    RrPtr in_time(SPF_dns_lookup(ares.get(), "late.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(in_time.get()), "herrno=0 [192.0.2.8]");
    EXPECT_FALSE(roomy.ran_out());
}

TEST_F(AresTest, ServersNamedByTheCaller) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    RrPtr first(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(first.get()), "herrno=0 [192.0.2.1] [192.0.2.2]");
    // Nothing listens there: refused at once, a temporary failure.
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), "127.0.0.1:5399"), SPF_E_NONE);
    RrPtr none(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(none.get()), "herrno=2");
    // Several, the first one dead.
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), "127.0.0.1:5399,127.0.0.1:53"), SPF_E_NONE);
    RrPtr second(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(second.get()), "herrno=0 [192.0.2.1] [192.0.2.2]");
    // A list that does not parse keeps the servers in force.
    for (const char *bad : {"no such server", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1,",
                            "[::1", "[::1]53", "::1]:53", "192.0.2.300", "127.0.0.1:53:53"})
        EXPECT_EQ(SPF_dns_ares_set_servers(ares.get(), bad), SPF_E_BAD_OPTION) << bad;
    RrPtr kept(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(kept.get()), "herrno=0 [192.0.2.1] [192.0.2.2]");
    // IPv6 forms parse (nothing listens on them here: no answer).
    for (const char *good : {"::1", "[::1]", "[::1]:5399", "127.0.0.1:5399,[::1]:5399"})
        EXPECT_EQ(SPF_dns_ares_set_servers(ares.get(), good), SPF_E_NONE) << good;
    // Back to resolv.conf.
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), "127.0.0.1:5399"), SPF_E_NONE);
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), nullptr), SPF_E_NONE);
    RrPtr again(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(again.get()), "herrno=0 [192.0.2.1] [192.0.2.2]");

    // Other layers take no servers; a server finds the c-ares layer under
    // its cache.
    LayerPtr resolv(SPF_dns_resolv_new(nullptr, nullptr, 0));
    EXPECT_EQ(SPF_dns_ares_set_servers(resolv.get(), "127.0.0.1"), SPF_E_NOT_CONFIGURED);
    SPF_server_t *classic = SPF_server_new(SPF_DNS_CACHE, 0);
    EXPECT_EQ(SPF_server_set_dns_servers(classic, "127.0.0.1"), SPF_E_NOT_CONFIGURED);
    SPF_server_free(classic);
    SPF_server_t *server = SPF_server_new(SPF_DNS_ARES_CACHE, 0);
    EXPECT_EQ(SPF_server_set_dns_servers(server, "127.0.0.1:5399"), SPF_E_NONE);
    RrPtr via(SPF_dns_lookup(server->resolver, "addr.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(via.get()), "herrno=2");
    EXPECT_EQ(SPF_server_set_dns_servers(server, "[::1"), SPF_E_BAD_OPTION);
    SPF_server_free(server);
}

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

TEST_F(AresTest, NoSocketIsOpenedPerQuestion) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    RrPtr warm(SPF_dns_lookup(ares.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
    const int open = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        RrPtr rr(SPF_dns_lookup(ares.get(), i % 2 ? "mx.dns.test" : "addr.dns.test",
                                i % 2 ? SPF_DNS_RR_MX : SPF_DNS_RR_A, 1));
        ASSERT_EQ(rr->herrno, 0) << i;
        EXPECT_EQ(open_descriptors(), open) << i;
    }
}

TEST_F(AresTest, ServerCountsTheQuestionsByOutcome) {
    VT_REQUIRE_TEST_DNS();
    SPF_server_t *server = SPF_server_new(SPF_DNS_ARES_CACHE, 0);
    const struct {
        const char *domain;
        int type;
    } asks[] = {{"addr.dns.test", SPF_DNS_RR_A}, {"addr.dns.test", SPF_DNS_RR_A},
                {"gone.dns.test", SPF_DNS_RR_A}, {"nodata.dns.test", SPF_DNS_RR_TXT},
                {"fail.dns.test", SPF_DNS_RR_TXT}, {"formerr.dns.test", SPF_DNS_RR_A}};
    for (const auto &a : asks) SPF_dns_rr_free(SPF_dns_lookup(server->resolver, a.domain, a.type, 1));
    {
        varden::DnsBudget budget(200);
        SPF_dns_rr_free(SPF_dns_lookup(server->resolver, "silent-stats.dns.test", SPF_DNS_RR_A, 1));
    }
    SPF_stats_t stats;
    ASSERT_EQ(SPF_server_get_stats(server, &stats), SPF_E_NONE);
    EXPECT_EQ(stats.dns_answers, 1u);
    EXPECT_EQ(stats.cache_hits, 1u);
    EXPECT_EQ(stats.dns_nxdomain, 1u);
    EXPECT_EQ(stats.dns_no_data, 1u);
    EXPECT_EQ(stats.dns_temp_failures, 1u);
    EXPECT_EQ(stats.dns_failures, 1u);
    EXPECT_EQ(stats.dns_timeouts, 1u);
    SPF_server_free(server);
}

// A DNS server of the test's own on a loopback port, replying to every
// question with what `reply` makes of it (any number of datagrams).
class HostileServer {
  public:
    template <typename Reply>
    explicit HostileServer(Reply reply) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, reply] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                unsigned char q[512];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 12) continue;
                for (const vt::Bytes &out : reply(vt::Bytes(q, q + n)))
                    sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
    }
    ~HostileServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The answer to question q with one A record 192.0.2.77, the id and the
// question name as given.
vt::Bytes a_reply(const vt::Bytes &q, unsigned id, const std::string &qname) {
    vt::Msg m = vt::Msg::query_reply(qname, SPF_DNS_RR_A, 1).rr(SPF_DNS_RR_A, {192, 0, 2, 77});
    m.b[0] = static_cast<uint8_t>(id >> 8);
    m.b[1] = static_cast<uint8_t>(id & 0xff);
    (void)q;
    return m.b;
}

unsigned query_id(const vt::Bytes &q) { return (q[0] << 8) | q[1]; }

TEST_F(AresTest, HostileRepliesChangeNothing) {
    // Before the true answer (its name in other letter case): a reply
    // with another id, one for another name, a flood of garbage. (A reply
    // with the right id and question that is cut short is the answer, for
    // the system resolver too: the parser's tests cover it.)
    HostileServer server([](const vt::Bytes &q) {
        std::vector<vt::Bytes> out;
        const unsigned id = query_id(q);
        out.push_back(a_reply(q, id ^ 0x5a5a, "hostile.test"));
        out.push_back(a_reply(q, id, "other.test"));
        for (int i = 0; i < 200; ++i) out.push_back(vt::Bytes(static_cast<size_t>(i % 40), static_cast<uint8_t>(i)));
        out.push_back(a_reply(q, id, "HOSTILE.test"));
        return out;
    });
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), server.address().c_str()), SPF_E_NONE);
    for (int i = 0; i < 5; ++i) {
        RrPtr rr(SPF_dns_lookup(ares.get(), "hostile.test", SPF_DNS_RR_A, 1));
        EXPECT_EQ(print_rr(rr.get()), "herrno=0 [192.0.2.77]") << i;
    }
}

TEST_F(AresTest, OnlyWrongRepliesEndWithTheBudget) {
    HostileServer server([](const vt::Bytes &q) {
        std::vector<vt::Bytes> out;
        for (int i = 0; i < 50; ++i) {
            out.push_back(a_reply(q, query_id(q) ^ static_cast<unsigned>(i + 1), "wrong.test"));
            out.push_back(a_reply(q, query_id(q), "right-id.wrong-name.test"));
        }
        return out;
    });
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_ares_set_servers(ares.get(), server.address().c_str()), SPF_E_NONE);
    varden::DnsBudget budget(400);
    RrPtr rr(SPF_dns_lookup(ares.get(), "wrong.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=2");
    EXPECT_TRUE(budget.ran_out());
}

// Ten exchanges of 100 addresses each, all asked together and every
// answer fetched again over TCP: the walk decides as it does one lookup
// at a time, on both stacks and in both modes (the library's own mode
// examines the first five exchanges, RFC 7208 all ten); and an exchange that never
// answers in time ends the check with the budget's error while the other
// questions are in flight, within the budget (and the second the resolver
// may overrun it by).
TEST_F(AresTest, WideMxAnswersDecideAsOneAtATime) {
    VT_REQUIRE_TEST_DNS();
    const struct {
        const char *client;
        const char *sender;
        SPF_result_t want, rfc_want;
        SPF_errcode_t code;
    } cases[] = {
        {"2001:db8:a9::63", "u@widemx.dns.test", SPF_RESULT_FAIL, SPF_RESULT_PASS, SPF_E_NONE},
        {"2001:db8:a4::32", "u@widemx.dns.test", SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_E_NONE},
        {"2001:db8:a0::0", "u@widemx.dns.test", SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_E_NONE},
        {"2001:db8:ff::1", "u@widemx.dns.test", SPF_RESULT_FAIL, SPF_RESULT_FAIL, SPF_E_NONE},
        {"2001:db8:a4::32", "u@slow.widemx.dns.test", SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_E_NONE},
        {"2001:db8:ff::1", "u@slow.widemx.dns.test", SPF_RESULT_ERROR, SPF_RESULT_ERROR, SPF_E_CHECK_TIMEOUT},
    };
    constexpr int kBudgetMs = 1500;
    for (SPF_dns_type_t type : {SPF_DNS_CACHE, SPF_DNS_ARES_CACHE}) {
        for (int rfc7208 : {0, 1}) {
            for (const auto &c : cases) {
                const std::string where = std::string(c.client) + " " + c.sender +
                                          (type == SPF_DNS_CACHE ? " resolv" : " ares") + (rfc7208 ? " rfc7208" : "");
                SPF_server_t *server = SPF_server_new(type, 0);
                SPF_server_set_rfc7208(server, rfc7208);
                ASSERT_EQ(SPF_server_set_check_timeout(server, kBudgetMs), SPF_E_NONE);
                SPF_request_t *req = SPF_request_new(server);
                ASSERT_EQ(SPF_request_parse_client_ipv6(req, c.client), 0) << where;
                SPF_request_set_sender(req, c.sender);
                SPF_response_t *rp = nullptr;
                const auto start = std::chrono::steady_clock::now();
                SPF_request_query_sender(req, &rp);
                const int64_t took = ms_since(start);
                EXPECT_EQ(SPF_response_get_result(rp), rfc7208 ? c.rfc_want : c.want) << where;
                EXPECT_EQ(SPF_response_get_errcode(rp), c.code) << where;
                if (c.code == SPF_E_CHECK_TIMEOUT) {
                    EXPECT_LT(took, kBudgetMs + 1000 + 500) << where;
                }
                SPF_response_destroy(rp);
                SPF_request_free(req);
                SPF_server_free(server);
            }
        }
    }
}

}  // namespace
