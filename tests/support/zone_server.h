// What the api and eval tests share: a real server whose DNS stack is
// swapped for the in-memory layer (so each test states its DNS data and can
// count the lookups made), and the one printed form of a response
// (support/response_print.h).
#ifndef VARDEN_TESTS_SUPPORT_ZONE_SERVER_H
#define VARDEN_TESTS_SUPPORT_ZONE_SERVER_H

#include <varden/spf_dns.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string>

#include "diag/spf_handles.h"
#include "support/log_capture.h"
#include "support/response_print.h"

namespace vt {

// A server (receiving domain mx.example.net) on the in-memory DNS layer.
class ZoneServerTest : public LogCaptureTest {
  protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        server_ = SPF_server_new(SPF_DNS_RESOLV, 0);
        ASSERT_NE(server_, nullptr);
        SPF_dns_free(server_->resolver);
        zone_ = SPF_dns_zone_new(nullptr, nullptr, 0);
        ASSERT_NE(zone_, nullptr);
        server_->resolver = zone_;
        ASSERT_EQ(SPF_server_set_receiving_domain(server_, "mx.example.net"), SPF_E_NONE);
    }
    void TearDown() override {
        if (server_ != nullptr) SPF_server_free(server_);
        server_ = nullptr;
        LogCaptureTest::TearDown();
    }

    SPF_server_t *server() { return server_; }
    SPF_dns_server_t *zone() { return zone_; }

    // Adds zone-file lines, or a file of tests/dns/zones/, to the DNS.
    void Zone(const std::string &text) {
        int line = 0;
        ASSERT_EQ(SPF_dns_zone_load_text(zone_, text.c_str(), &line), SPF_E_NONE)
            << "zone line " << line << " of:\n" << text;
    }
    void ZoneFile(const std::string &name) {
        int line = 0;
        ASSERT_EQ(SPF_dns_zone_load_file(zone_, (VARDEN_TEST_ZONES "/" + name).c_str(), &line),
                  SPF_E_NONE)
            << name << " line " << line;
    }
    long Lookups(const char *name, int type) const {
        return SPF_dns_zone_lookup_count(zone_, name, type);
    }
    long AllLookups() const { return SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY); }
    void ResetLookups() { SPF_dns_zone_reset_counts(zone_); }

    SPF_server_t *server_ = nullptr;
    SPF_dns_server_t *zone_ = nullptr;  // owned by the server
};

}  // namespace vt

#endif
