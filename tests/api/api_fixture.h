// Fixture of the server, request and query tests: the shared zone server
// (support/zone_server.h) loaded with tests/dns/zones/api.zone, owning
// pointers for every object, the printed list of a response's messages and
// the canonical text of a record.
#ifndef VARDEN_TESTS_API_API_FIXTURE_H
#define VARDEN_TESTS_API_API_FIXTURE_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "diag/spf_handles.h"
#include "support/zone_server.h"

namespace vt {

using varden::RecordPtr;
using varden::RequestPtr;
using varden::ResponsePtr;
using varden::ServerPtr;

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

// The canonical text of a compiled record, "(none)" without one.
inline std::string record_text(SPF_record_t *record) {
    if (record == nullptr) return "(none)";
    char *buf = nullptr;
    size_t len = 0;
    SPF_errcode_t code = SPF_record_stringify(record, &buf, &len);
    std::string out = code == SPF_E_NONE && buf != nullptr ? buf : "(stringify failed)";
    free(buf);
    return out;
}

// The shared zone server, loaded with tests/dns/zones/api.zone.
class ApiTest : public ZoneServerTest {
  protected:
    void SetUp() override {
        ZoneServerTest::SetUp();
        ZoneFile("api.zone");
    }
    void TearDown() override {
        request_.reset();
        ZoneServerTest::TearDown();
    }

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

  private:
    RequestPtr request_;
};

}  // namespace vt

#endif
