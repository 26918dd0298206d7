// Fixture of the server, request and query tests: a real server whose DNS
// stack is replaced by the in-memory layer loaded with tests/dns/zones/
// api.zone, owning pointers for every object, and one printed form of a
// response so a single comparison shows the whole difference.
#ifndef VARDEN_TESTS_API_API_FIXTURE_H
#define VARDEN_TESTS_API_API_FIXTURE_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diag/spf_handles.h"
#include "support/log_capture.h"

namespace vt {

using varden::RecordPtr;
using varden::RequestPtr;
using varden::ResponsePtr;
using varden::ServerPtr;

inline const char *or_null(const char *s) { return s == nullptr ? "(null)" : s; }

// "result=fail reason=mechanism err=0 errors=0 header=... smtp=...": every
// outcome field of a response.
inline std::string print_response(const SPF_response_t *rp) {
    if (rp == nullptr) return "(no response)";
    auto *r = const_cast<SPF_response_t *>(rp);
    std::string out = std::string("result=") + SPF_result_name(SPF_response_get_result(r)) +
                      " reason=" + SPF_reason_name(SPF_response_get_reason(r)) +
                      " err=" + std::to_string(SPF_response_get_errcode(r)) +
                      " errors=" + std::to_string(SPF_response_error_count(r));
    out += std::string(" header=\"") + or_null(rp->header_comment) + "\"";
    out += std::string(" smtp=\"") + or_null(rp->smtp_comment) + "\"";
    return out;
}

// Every message of a response, one per line: "E 2 No SPF records for 'x'".
inline std::string print_messages(SPF_response_t *rp) {
    std::string out;
    for (int i = 0; i < SPF_response_message_count(rp); ++i) {
        SPF_error_t *e = SPF_response_get_message(rp, i);
        out += std::string(SPF_error_is_error(e) ? "E " : "W ") +
               std::to_string(SPF_error_get_code(e)) + " " + SPF_error_get_text(e) + "\n";
    }
    return out;
}

// A server on the in-memory layer; receiving domain mx.example.net.
class ApiTest : public LogCaptureTest {
  protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        server_.reset(SPF_server_new(SPF_DNS_RESOLV, 0));
        ASSERT_NE(server_, nullptr);
        SPF_dns_free(server_->resolver);
        zone_ = SPF_dns_zone_new(nullptr, nullptr, 0);
        server_->resolver = zone_;
        int line = 0;
        ASSERT_EQ(SPF_dns_zone_load_file(zone_, VARDEN_TEST_ZONES "/api.zone", &line), SPF_E_NONE)
            << "api.zone line " << line;
        ASSERT_EQ(SPF_server_set_receiving_domain(server_.get(), "mx.example.net"), SPF_E_NONE);
    }
    void TearDown() override {
        request_.reset();
        server_.reset();
        LogCaptureTest::TearDown();
    }

    SPF_server_t *server() { return server_.get(); }
    SPF_dns_server_t *zone() { return zone_; }

    // A request with a client address (IPv4 or IPv6 text, "" for none),
    // a sender and a HELO name (NULL: not set). The fixture owns it.
    SPF_request_t *make_request(const char *ip, const char *sender, const char *helo) {
        request_.reset(SPF_request_new(server()));
        SPF_request_t *sr = request_.get();
        if (ip != nullptr && *ip != '\0') {
            int rc = strchr(ip, ':') != nullptr ? SPF_request_parse_client_ipv6(sr, ip)
                                                : SPF_request_parse_client_ipv4(sr, ip);
            EXPECT_EQ(rc, 0) << ip;
        }
        if (helo != nullptr) {
            EXPECT_EQ(SPF_request_set_helo(sr, helo), SPF_E_NONE);
        }
        if (sender != nullptr) {
            EXPECT_EQ(SPF_request_set_sender(sr, sender), SPF_E_NONE);
        }
        return sr;
    }
    SPF_request_t *request() { return request_.get(); }

    long lookups() { return SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY); }

  private:
    ServerPtr server_;
    RequestPtr request_;
    SPF_dns_server_t *zone_ = nullptr;  // owned by the server
};

}  // namespace vt

#endif
