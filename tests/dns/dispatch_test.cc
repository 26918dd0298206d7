// Dispatch through a layer, its debug lines, reverse names, freeing stacks.
#include <varden/spf_dns.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "diag/spf_handles.h"
#include "support/log_capture.h"

namespace {

// A layer whose answer a test chooses: one A item, or NULL.
struct StubLayer {
    // Value-initialised, so debug and layer_below start as 0 and NULL, and a test sets just the
    // fields it is about.
    SPF_dns_server_t layer{};
    // Goes into the answer as its source. It may differ from the layer that was asked, which lets
    // a test check how a NULL or unnamed source is printed.
    SPF_dns_server_t *answer_source = nullptr;
    bool answer_null = false;
    int destroyed = 0;
    // Empty until a lookup arrives, so a test that asks for a non-empty name can read emptiness as
    // "this layer was not asked".
    std::string last_domain;
    int last_type = -1, last_flag = -1;

    // Stores two pointers into the object itself, layer_data and answer_source. A copied or moved
    // stub would still point at the old one, so keep it in place while its layer is in use.
    explicit StubLayer(const char *name) {
        layer.name = name;
        layer.lookup = lookup;
        layer.destroy = destroy;
        layer.layer_data = this;
        answer_source = &layer;
    }
    static StubLayer *self(SPF_dns_server_t *s) { return static_cast<StubLayer *>(s->layer_data); }
    // Records the question before deciding on the answer, so the last_ fields are filled even when
    // NULL is returned. The caller owns the returned answer and must free it.
    static SPF_dns_rr_t *lookup(SPF_dns_server_t *s, const char *domain, int type, int flag) {
        StubLayer *me = self(s);
        me->last_domain = domain ? domain : "";
        me->last_type = type;
        me->last_flag = flag;
        if (me->answer_null) return nullptr;
        SPF_dns_rr_t *rr = SPF_dns_rr_new_for(me->answer_source, domain, type, 30, 0);
        // Four bytes is the size of an IPv4 address, used here for TXT questions too. The bytes
        // are not filled in, as the tests look at count and not at the item. Without the reserved
        // slot, count is left alone.
        if (SPF_dns_rr_reserve(rr, 0, 4) == SPF_E_NONE) rr->count = 1;
        return rr;
    }
    // Counts instead of freeing: the stub lives on the test's stack, and the count must still be
    // readable after the layer is destroyed.
    static void destroy(SPF_dns_server_t *s) { self(s)->destroyed++; }
};

class DispatchTest : public vt::LogCaptureTest {};

TEST_F(DispatchTest, SilentWithoutDebug) {
    StubLayer stub("stub");
    SPF_dns_rr_t *rr = SPF_dns_lookup(&stub.layer, "example.org", SPF_DNS_RR_A, 1);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(stub.last_domain, "example.org");
    EXPECT_EQ(stub.last_type, SPF_DNS_RR_A);
    EXPECT_EQ(stub.last_flag, 1);
    SPF_dns_rr_free(rr);
    EXPECT_TRUE(log().lines().empty());
}

struct FoundLine {
    const char *name;
    int source;  // 0 the layer itself, 1 NULL, 2 an unnamed layer
    // Searched for as a substring of the second line, so a case may give the whole line or just
    // its tail.
    const char *want;
};

TEST_F(DispatchTest, DebugPrintsOneLineBeforeAndOneAfter) {
    const FoundLine cases[] = {
        {"named", 0, "DNS stub found:  example.org  TXT (16)  TTL: 30  RR found: 1  herrno: 0  source: stub"},
        {"null", 1, "source: (null source)"},
        {"unnamed", 2, "source: (unnamed source)"},
    };
    for (const auto &c : cases) {
        StubLayer stub("stub");
        SPF_dns_server_t unnamed{};
        stub.layer.debug = 1;
        // Both layers are rebuilt in each round, so no source or debug setting carries over from
        // the case before.
        stub.answer_source = c.source == 0 ? &stub.layer : c.source == 1 ? nullptr : &unnamed;
        SPF_dns_rr_free(SPF_dns_lookup(&stub.layer, "example.org", SPF_DNS_RR_TXT, 0));
        auto lines = log().lines();
        // ASSERT rather than EXPECT, because the checks below index lines[0] and lines[1].
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0].channel, "debug");
        EXPECT_EQ(lines[0].message, "DNS stub lookup:  example.org  TXT (16)") << c.name;
        EXPECT_EQ(lines[0].file, "spf_dns.cc");
        EXPECT_NE(lines[1].message.find(c.want), std::string::npos) << lines[1].message;
        // The log outlives the round; without clearing it, the next case would count four lines
        // instead of two.
        log().clear();
    }
}

// A name of `length` characters in labels of `label` characters at most.
std::string long_name(size_t length, size_t label = 63) {
    std::string name;
    // Each round adds a dot, except before the first label, and then as much of a label as still
    // fits. For 253 the labels are 63, 63, 63 and 61 long: 250 characters plus three dots. If just
    // one character is left after a full label, the dot takes it and the name ends in a dot.
    while (name.size() < length) {
        if (!name.empty()) name += '.';
        name += std::string(std::min(label, length - name.size()), 'a');
    }
    return name;
}

// DNS carries 253 characters (a trailing dot aside) in labels of 63: a
// longer name is answered NO_RECOVERY, like a name the resolver cannot put
// into a query, and no layer sees it.
TEST_F(DispatchTest, NamesLongerThanDnsCarriesReachNoLayer) {
    const struct {
        const char *name;
        std::string domain;
        // Whether the name should reach the layer. In the escape cases octets count, not
        // characters: "a\.b." is five characters but four octets, so with 249 more it makes
        // exactly 253, and 61 letters plus an escaped backslash and \032 make a label of 63.
        bool asked;
    } cases[] = {
        {"longest name", long_name(253), true},
        {"longest name and the root dot", long_name(253) + ".", true},
        {"one character more", long_name(254), false},
        {"8000 characters", long_name(8000), false},
        {"longest label", long_name(63, 63), true},
        {"label one longer", long_name(64, 64), false},
        {"long label after short ones", "a.b." + std::string(64, 'c') + ".test", false},
        // Counted as the resolver reads the text: an escape is one octet.
        {"longest label with escapes", std::string(61, 'a') + "\\\\\\032.test", true},
        {"label one longer with escapes", std::string(62, 'a') + "\\\\\\032.test", false},
        {"longest name with an escaped dot", "a\\.b." + long_name(249), true},
        {"one octet more with an escaped dot", "a\\.b." + long_name(250), false},
    };
    for (const auto &c : cases) {
        // A fresh stub per case, since last_domain from an earlier case would look like a lookup
        // that got through.
        StubLayer stub("stub");
        stub.layer.debug = 0;
        varden::RrPtr rr(SPF_dns_lookup(&stub.layer, c.domain.c_str(), SPF_DNS_RR_TXT, 1));
        EXPECT_EQ(!stub.last_domain.empty(), c.asked) << c.name;
        EXPECT_EQ(rr->herrno, c.asked ? SPF_DNS_NETDB_SUCCESS : SPF_DNS_NO_RECOVERY) << c.name;
        EXPECT_EQ(rr->count, c.asked ? 1 : 0) << c.name;
        EXPECT_EQ(rr->rr_type, SPF_DNS_RR_TXT) << c.name;
        // Holds for refused names too: the answer made without asking the layer still names it as
        // source, and is an object rather than NULL.
        EXPECT_EQ(rr->source, &stub.layer) << c.name;
    }
}

TEST(RrTypeName, EveryKnownNumberAndTheRest) {
    const std::pair<int, const char *> cases[] = {
        {1, "A"}, {28, "AAAA"}, {15, "MX"}, {16, "TXT"}, {12, "PTR"},
        {255, "ANY"}, {0, "BAD"}, {5, "??"}, {2, "??"}, {-1, "??"}, {65535, "??"},
    };
    for (const auto &c : cases) EXPECT_STREQ(SPF_dns_rr_type_name(c.first), c.second) << c.first;
}

TEST(ReverseName, Ipv4LastOctetFirst) {
    const std::pair<const char *, const char *> cases[] = {
        {"192.0.2.25", "25.2.0.192.in-addr.arpa"},
        {"0.0.0.0", "0.0.0.0.in-addr.arpa"},
        {"255.255.255.255", "255.255.255.255.in-addr.arpa"},  // 28 characters: the buffer's fill
    };
    for (const auto &c : cases) {
        in_addr a{};
        // inet_pton returns 1 only when the text was parsed, and stores the address in network
        // byte order, the form the reverse name functions take.
        ASSERT_EQ(inet_pton(AF_INET, c.first, &a), 1);
        char buf[SPF_DNS_IPV4_REVERSE_SIZE];
        SPF_dns_ipv4_reverse_name(a, buf);
        EXPECT_STREQ(buf, c.second);
    }
    EXPECT_EQ(strlen("255.255.255.255.in-addr.arpa") + 1, size_t{SPF_DNS_IPV4_REVERSE_SIZE});
}

TEST(ReverseName, Ipv6ThirtyTwoNibblesLeastSignificantFirst) {
    const std::pair<const char *, const char *> cases[] = {
        {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"::", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
        {"ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8765",
         "5.6.7.8.9.9.9.9.a.a.a.a.b.b.b.b.c.c.c.c.d.d.d.d.e.e.e.e.f.f.f.f.ip6.arpa"},
    };
    for (const auto &c : cases) {
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, c.first, &a), 1);
        char buf[SPF_DNS_IPV6_REVERSE_SIZE];
        SPF_dns_ipv6_reverse_name(a, buf);
        EXPECT_STREQ(buf, c.second);
        // The length does not depend on the address, as zero nibbles are written out: 32 digits
        // with a dot after each make 64, "ip6.arpa" adds 8 and the terminator 1, so 73 bytes.
        EXPECT_EQ(strlen(buf) + 1, size_t{SPF_DNS_IPV6_REVERSE_SIZE});
    }
}

TEST(ReverseLookup, AsksForTheReverseNameWithTypeAndFlag) {
    StubLayer stub("stub");
    in_addr a4{};
    in6_addr a6{};
    inet_pton(AF_INET, "192.0.2.25", &a4);
    inet_pton(AF_INET6, "2001:db8::1", &a6);
    SPF_dns_rr_free(SPF_dns_lookup_ipv4_reverse(&stub.layer, a4, SPF_DNS_RR_PTR, 1));
    // The stub keeps its own copy of the name, so this check is valid after the answer has been
    // freed.
    EXPECT_EQ(stub.last_domain, "25.2.0.192.in-addr.arpa");
    EXPECT_EQ(stub.last_type, SPF_DNS_RR_PTR);
    EXPECT_EQ(stub.last_flag, 1);
    SPF_dns_rr_free(SPF_dns_lookup_ipv6_reverse(&stub.layer, a6, SPF_DNS_RR_PTR, 0));
    // A prefix is enough here to show that the address was reversed; the full text is compared in
    // the ReverseName tests.
    EXPECT_EQ(stub.last_domain.substr(0, 8), "1.0.0.0.");
    EXPECT_EQ(stub.last_flag, 0);
}

TEST(DnsFree, DestroysEveryLayerDownTheChain) {
    StubLayer top("top"), middle("middle"), bottom("bottom");
    top.layer.layer_below = &middle.layer;
    middle.layer.layer_below = &bottom.layer;
    // Starts in the middle of the chain: freeing goes down through layer_below, and the layer
    // above is left alone although it still points here.
    SPF_dns_free(&middle.layer);
    EXPECT_EQ(top.destroyed, 0);
    EXPECT_EQ(middle.destroyed, 1);
    EXPECT_EQ(bottom.destroyed, 1);
}

TEST(DispatchDeath, FatalReports) {
    StubLayer stub("stub");
    stub.answer_null = true;
    // EXPECT_DEATH runs the call in a child process and matches its stderr against a regular
    // expression, hence the escaped dot. The test process survives, so the same stub can serve the
    // next checks.
    EXPECT_DEATH(SPF_dns_lookup(&stub.layer, "x", SPF_DNS_RR_A, 0),
                 "SPF DNS layer return NULL during a lookup\\.");
    EXPECT_DEATH(SPF_dns_lookup(nullptr, "x", SPF_DNS_RR_A, 0), "spf_dns_server is NULL");
    // A zeroed layer has neither lookup nor destroy set, so one object covers both reports.
    SPF_dns_server_t bare{};
    EXPECT_DEATH(SPF_dns_lookup(&bare, "x", SPF_DNS_RR_A, 0), "spf_dns_server->lookup is NULL");
    EXPECT_DEATH(SPF_dns_free(&bare), "spf_dns_server->destroy is NULL");
    EXPECT_DEATH(SPF_dns_free(nullptr), "spf_dns_server is NULL");
}

}  // namespace
