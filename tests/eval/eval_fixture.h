// The fixture of the evaluation tests: the shared zone server
// (support/zone_server.h) with one request, and the outcome form of the
// shared response printer.
#ifndef VARDEN_TESTS_EVAL_EVAL_FIXTURE_H
#define VARDEN_TESTS_EVAL_EVAL_FIXTURE_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "support/zone_server.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "diag/spf_handles.h"
#include <string>

namespace vt {

using varden::MacroPtr;
using varden::RecordPtr;
using varden::ResponsePtr;

// "result=fail reason=mechanism err=0": the outcome part of the shared
// printer, for a check or for the values a test expects.
inline std::string Outcome(int result, int reason, int err) {
    return print_outcome(result, reason, err);
}
inline std::string Outcome(const SPF_response_t *r) { return print_response(r, Shown::kOutcome); }

// The shared zone server with one request.
class EvalTest : public ZoneServerTest {
  protected:
    void SetUp() override {
        ZoneServerTest::SetUp();
        request_ = SPF_request_new(server_);
        ASSERT_NE(request_, nullptr);
        Client("192.0.2.1");
        Sender("user@example.org");
    }
    void TearDown() override {
        if (request_ != nullptr) SPF_request_free(request_);
        request_ = nullptr;
        ZoneServerTest::TearDown();
    }

    // An IPv4 or IPv6 client address.
    void Client(const char *ip) {
        if (strchr(ip, ':') != nullptr) {
            ASSERT_EQ(SPF_request_parse_client_ipv6(request_, ip), 0) << ip;
        } else {
            ASSERT_EQ(SPF_request_parse_client_ipv4(request_, ip), 0) << ip;
        }
    }
    void Sender(const char *s) { ASSERT_EQ(SPF_request_set_sender(request_, s), SPF_E_NONE); }

    // Compiles a record text for the server; the test fails when it does
    // not compile cleanly.
    RecordPtr Compile(const std::string &text) {
        ResponsePtr r(SPF_response_create(request_));
        SPF_record_t *rec = nullptr;
        SPF_errcode_t err = SPF_compile_record(server_, r.get(), &rec, text.c_str());
        RecordPtr out(rec);
        EXPECT_EQ(err, SPF_E_NONE) << text;
        return out;
    }
    MacroPtr CompileMacro(const std::string &text) {
        ResponsePtr r(SPF_response_create(request_));
        SPF_macro_t *m = nullptr;
        EXPECT_EQ(SPF_compile_macro(server_, r.get(), &m, text.c_str()), SPF_E_NONE) << text;
        return MacroPtr(m);
    }

    // Evaluates a record text for the request's sender domain at depth 0,
    // as a query does; returns the response. The current domain stays set.
    ResponsePtr Evaluate(const std::string &text, int depth = 0) {
        RecordPtr rec = Compile(text);
        ResponsePtr r(SPF_response_create(request_));
        if (rec == nullptr) return r;
        request_->current_domain = request_->sender_domain;
        r->exp_record = rec.get();
        last_code_ = SPF_record_evaluate(rec.get(), request_, r.get(), depth);
        r->exp_record = nullptr;
        return r;
    }
    std::string Check(const std::string &text) {
        ResponsePtr r = Evaluate(text);
        EXPECT_EQ(last_code_, r->errcode) << "returned code and stored code differ";
        return Outcome(r.get());
    }

    SPF_request_t *request_ = nullptr;
    SPF_errcode_t last_code_ = SPF_E_NONE;
};

}  // namespace vt

#endif
