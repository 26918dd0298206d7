/*
 * spf_request: the inputs of one check, and the three queries that run it.
 *
 * What it does: stores the client address, HELO domain and envelope sender
 * (split at its last "@"), caches the client's validated host name, and runs
 * the sender, secondary-MX and given-record queries: localhost shortcut,
 * record, evaluation.
 * Owns: the request and every string in it. A query's response belongs to
 * the caller; the record a query obtains is freed before it returns.
 * Trust: sender, HELO and recipient texts come from SMTP clients and may
 * hold any bytes of any length; they are copied unchanged, but for the
 * form the mode rules check a sender domain or HELO name in (the RFC 7208
 * mode takes an internationalized one by its A-labels). The recipient
 * domain is spliced into a record text, so bytes that would add terms or
 * change its meaning there (blanks, control characters, "%", "/") are
 * refused first.
 * Limits: none of its own; the evaluation enforces the DNS limits, and
 * each query runs within the server's time budget (spf_check_budget).
 * Errors: NULL required arguments go to the error channel; running out of
 * memory returns SPF_E_NO_MEMORY; an address text that does not parse
 * returns -1 and changes nothing; record and evaluation codes are returned
 * as they come, with the details in the response.
 */
#include <varden/spf_request.h>

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "api/spf_check_budget.h"
#include "api/spf_record_cache.h"
#include "diag/spf_handles.h"
#include "diag/spf_internal.h"
#include "diag/spf_mode_rules.h"
#include "eval/spf_trace.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

using varden::RecordPtr;

void request_drop_hostname(SPF_request_t *sr) {
    free(sr->client_hostname);
    sr->client_hostname = nullptr;
}

void request_drop_sender(SPF_request_t *sr) {
    free(sr->sender);
    free(sr->sender_local_part);
    free(sr->sender_domain);
    sr->sender = nullptr;
    sr->sender_local_part = nullptr;
    sr->sender_domain = nullptr;
}

// The arguments every query needs; returns the request's server.
SPF_server_t *request_query_args(SPF_request_t *spf_request, SPF_response_t **spf_responsep) {
    SPF_ASSERT_NOTNULL(spf_request);
    SPF_server_t *spf_server = spf_request->spf_server;
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(spf_responsep);
    return spf_server;
}

// The check's shared first steps: a new response stored for the caller,
// then the localhost shortcut where the mode rules have one. True when
// the query is already answered (*code holds its result).
bool request_query_begin(SPF_request_t *sr, SPF_response_t **rpp, SPF_errcode_t *code,
                         SPF_identity_t identity) {
    sr->identity = identity;
    *rpp = SPF_response_create(sr);
    if (*rpp == nullptr) {
        *code = SPF_E_NO_MEMORY;
        return true;
    }
    if (varden::mode_rules(sr->spf_server).local_pass(sr)) {
        SPF_response_conclude(*rpp, SPF_RESULT_PASS, SPF_REASON_LOCALHOST, SPF_E_NONE);
        *code = SPF_E_NONE;
        return true;
    }
    return false;
}

// The shared last steps: evaluate the record the query obtained (unless
// obtaining it failed); the caller keeps and frees the record. A record that could not be had may
// still conclude the check, with the result the mode rules give the code
// (in the RFC 7208 mode none, temperror or permerror).
SPF_errcode_t request_query_evaluate(SPF_request_t *sr, SPF_response_t *rp, SPF_record_t *record,
                                     SPF_errcode_t code) {
    if (code != SPF_E_NONE) {
        const SPF_result_t result = varden::mode_rules(sr->spf_server).result_for_code(code);
        if (result != SPF_RESULT_INVALID)
            return SPF_response_conclude(rp, result, SPF_REASON_NONE, code);
        return code;
    }
    if (record == nullptr) return SPF_E_INTERNAL;
    int errors = SPF_response_error_count(rp);
    if (errors > 0) SPF_info("Warning: %d errors in response, but no error code. Evaluating.", errors);
    rp->exp_record = record;
    code = SPF_record_evaluate(record, sr, rp, 0);
    // The record dies here; leave no pointer to it behind.
    rp->exp_record = nullptr;
    return code;
}

// The domain the sender and given-record queries check.
const char *request_checked_domain(const SPF_request_t *sr) {
    return sr->check_helo ? sr->helo_domain : sr->sender_domain;
}

// The record of the current domain, evaluated. A domain the mode rules
// hold to be no valid name (RFC 7208 4.3) is answered none without DNS.
SPF_errcode_t request_query_domain(SPF_request_t *sr, SPF_response_t *rp) {
    SPF_server_t *server = sr->spf_server;
    if (!varden::mode_rules(server).domain_valid(sr->current_domain))
        return SPF_response_conclude(rp, SPF_RESULT_NONE, SPF_REASON_NONE, SPF_E_INVALID_DOMAIN);
    varden::CheckBudget budget(server);
    varden::RecordRef record;
    SPF_errcode_t code = varden::server_borrow_record(server, sr, rp, &record);
    return budget.finish(rp, request_query_evaluate(sr, rp, record.get(), code));
}

// The sender "postmaster@<HELO domain>" while a HELO check runs (RFC 7208
// 2.3, 4.3): the macros and texts read the request's sender fields, so
// they are swapped for the check and the caller's sender comes back on
// every path.
class HeloSender {
  public:
    explicit HeloSender(SPF_request_t *sr)
        : sr_(sr), sender_(sr->sender), local_(sr->sender_local_part),
          domain_(sr->sender_domain) {
        static const char kPostmaster[] = "postmaster";
        const size_t n = strlen(sr->helo_domain);
        sr->sender = static_cast<char *>(malloc(sizeof kPostmaster + 1 + n));
        if (sr->sender != nullptr) {
            memcpy(sr->sender, kPostmaster, sizeof kPostmaster - 1);
            sr->sender[sizeof kPostmaster - 1] = '@';
            memcpy(sr->sender + sizeof kPostmaster, sr->helo_domain, n + 1);
        }
        sr->sender_local_part = strdup(kPostmaster);
        sr->sender_domain = strdup(sr->helo_domain);
    }
    ~HeloSender() {
        request_drop_sender(sr_);
        sr_->sender = sender_;
        sr_->sender_local_part = local_;
        sr_->sender_domain = domain_;
    }
    HeloSender(const HeloSender &) = delete;
    HeloSender &operator=(const HeloSender &) = delete;
    bool ok() const {
        return sr_->sender != nullptr && sr_->sender_local_part != nullptr &&
               sr_->sender_domain != nullptr;
    }

  private:
    SPF_request_t *sr_;
    char *sender_;
    char *local_;
    char *domain_;
};

// A recipient domain goes into "v=spf1 mx:%s" as it is; anything that the
// record language reads as a term separator, macro or CIDR length would
// let the recipient text rewrite the record ("x.org/0", "x.org +all").
bool request_recipient_domain_ok(const char *domain) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(domain); *p; ++p) {
        if (*p <= ' ' || *p == 0x7f || *p == '%' || *p == '/') return false;
    }
    return true;
}

}  // namespace

extern "C" {

static SPF_request_t *request_new(SPF_server_t *spf_server) {
    auto *sr = static_cast<SPF_request_t *>(calloc(1, sizeof(SPF_request_t)));
    if (sr == nullptr) return nullptr;
    sr->spf_server = spf_server;
    sr->client_family = 0;
    sr->client_ipv4.s_addr = htonl(INADDR_ANY);
    return sr;
}

SPF_request_t *SPF_request_new(SPF_server_t *spf_server) {
    return varden::guard([&] { return request_new(spf_server); });
}

static void request_free(SPF_request_t *sr) {
    request_drop_hostname(sr);
    free(sr->helo_domain);
    request_drop_sender(sr);
    free(sr);
}

void SPF_request_free(SPF_request_t *sr) {
    SPF_ASSERT_NOTNULL(sr);
    varden::guard([&] { request_free(sr); });
}

static SPF_errcode_t request_set_client_ipv4(SPF_request_t *sr, struct in_addr addr) {
    request_drop_hostname(sr);
    sr->client_family = AF_INET;
    sr->client_ipv4 = addr;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_client_ipv4(SPF_request_t *sr, struct in_addr addr) {
    return varden::guard([&] { return request_set_client_ipv4(sr, addr); });
}

static SPF_errcode_t request_set_client_ipv6(SPF_request_t *sr, struct in6_addr addr) {
    // ::ffff:a.b.c.d is how dual-stack sockets show IPv4 peers: the client
    // is the IPv4 host, and its records name it in ip4 and A terms.
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
        struct in_addr v4;
        memcpy(&v4.s_addr, &addr.s6_addr[12], sizeof v4.s_addr);
        SPF_request_set_client_ipv4(sr, v4);
        sr->client_ipv6 = addr;
        return SPF_E_NONE;
    }
    request_drop_hostname(sr);
    sr->client_family = AF_INET6;
    sr->client_ipv6 = addr;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_client_ipv6(SPF_request_t *sr, struct in6_addr addr) {
    return varden::guard([&] { return request_set_client_ipv6(sr, addr); });
}

static int request_parse_client_ipv4(SPF_request_t *sr, const char *input) {
    struct in_addr addr;
    if (inet_pton(AF_INET, input == nullptr ? "0.0.0.0" : input, &addr) != 1) return -1;
    return SPF_request_set_client_ipv4(sr, addr);
}

int SPF_request_parse_client_ipv4(SPF_request_t *sr, const char *input) {
    return varden::guard([&] { return request_parse_client_ipv4(sr, input); });
}

static int request_parse_client_ipv6(SPF_request_t *sr, const char *input) {
    struct in6_addr addr;
    if (inet_pton(AF_INET6, input == nullptr ? "::" : input, &addr) != 1) return -1;
    return SPF_request_set_client_ipv6(sr, addr);
}

int SPF_request_parse_client_ipv6(SPF_request_t *sr, const char *input) {
    return varden::guard([&] { return request_parse_client_ipv6(sr, input); });
}

static SPF_errcode_t request_set_helo(SPF_request_t *sr, const char *dom) {
    free(sr->helo_domain);
    sr->helo_domain = varden::mode_rules(sr->spf_server).identity_name(dom, strlen(dom));
    if (sr->helo_domain == nullptr) return SPF_E_NO_MEMORY;
    if (sr->sender == nullptr) return SPF_request_set_sender(sr, dom);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_helo(SPF_request_t *sr, const char *dom) {
    SPF_ASSERT_NOTNULL(dom);
    return varden::guard([&] { return request_set_helo(sr, dom); });
}

static SPF_errcode_t request_set_sender(SPF_request_t *sr, const char *from) {
    request_drop_sender(sr);
    // A null sender the mode rules know (RFC 7208 2.4) is the HELO
    // domain's postmaster; without a HELO domain yet, SPF_request_set_helo fills it in
    // later.
    const bool null_sender = varden::mode_rules(sr->spf_server).null_sender(from);
    if (null_sender) {
        if (sr->helo_domain == nullptr) return SPF_E_NONE;
        from = sr->helo_domain;
    }
    const char *at = null_sender ? nullptr : strrchr(from, '@');
    static const char kPostmaster[] = "postmaster";
    // No local part: the check speaks for the domain's postmaster.
    const bool local = at != nullptr && at != from;
    const char *domain = local ? at + 1 : from[0] == '@' && !null_sender ? from + 1 : from;
    // The domain as the mode rules check it (in the RFC 7208 mode an
    // internationalized one by its A-labels); the sender is the local part
    // and that domain.
    sr->sender_domain = varden::mode_rules(sr->spf_server).identity_name(domain, strlen(domain));
    sr->sender_local_part = local ? varden::copy_text(from, static_cast<size_t>(at - from))
                                  : strdup(kPostmaster);
    if (sr->sender_domain != nullptr && sr->sender_local_part != nullptr) {
        // HELO comes before MAIL FROM, so every check passes through here
        // once; the pieces are copied rather than printed.
        const size_t local_length = strlen(sr->sender_local_part);
        const size_t domain_length = strlen(sr->sender_domain);
        sr->sender = static_cast<char *>(malloc(local_length + 1 + domain_length + 1));
        if (sr->sender != nullptr) {
            memcpy(sr->sender, sr->sender_local_part, local_length);
            sr->sender[local_length] = '@';
            memcpy(sr->sender + local_length + 1, sr->sender_domain, domain_length + 1);
        }
    }
    if (sr->sender == nullptr || sr->sender_local_part == nullptr || sr->sender_domain == nullptr) {
        request_drop_sender(sr);
        return SPF_E_NO_MEMORY;
    }
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_sender(SPF_request_t *sr, const char *from) {
    SPF_ASSERT_NOTNULL(from);
    return varden::guard([&] { return request_set_sender(sr, from); });
}

static SPF_errcode_t request_set_apply_local_policy(SPF_request_t *sr, int apply) {
    sr->apply_local_policy = apply != 0 ? 1 : 0;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_apply_local_policy(SPF_request_t *sr, int apply) {
    return varden::guard([&] { return request_set_apply_local_policy(sr, apply); });
}

static const char *request_client_hostname(SPF_request_t *sr) {
    if (sr->client_hostname == nullptr)
        sr->client_hostname = SPF_dns_client_hostname(sr->spf_server->resolver, sr);
    return sr->client_hostname;
}

const char *SPF_request_client_hostname(SPF_request_t *sr) {
    SPF_ASSERT_NOTNULL(sr);
    if (sr->spf_server == nullptr) spf_report_null(SPF_FILE, __LINE__, "spf_server");
    return varden::guard([&] { return request_client_hostname(sr); });
}

static const char *request_receiving_domain(SPF_request_t *sr) {
    return sr->spf_server->receiving_domain;
}

const char *SPF_request_receiving_domain(SPF_request_t *sr) {
    SPF_ASSERT_NOTNULL(sr);
    if (sr->spf_server == nullptr) spf_report_null(SPF_FILE, __LINE__, "spf_server");
    return varden::guard([&] { return request_receiving_domain(sr); });
}

static SPF_errcode_t request_query_sender(SPF_request_t *spf_request, SPF_response_t **spf_responsep) {
    request_query_args(spf_request, spf_responsep);
    varden::TraceQuery traced(spf_request, spf_responsep);
    SPF_errcode_t code;
    if (request_query_begin(spf_request, spf_responsep, &code, SPF_IDENTITY_MAILFROM)) return code;

    spf_request->current_domain = request_checked_domain(spf_request);
    return request_query_domain(spf_request, *spf_responsep);
}

SPF_errcode_t SPF_request_query_sender(SPF_request_t *spf_request, SPF_response_t **spf_responsep) {
    request_query_args(spf_request, spf_responsep);
    return varden::guard([&] { return request_query_sender(spf_request, spf_responsep); });
}

static SPF_errcode_t request_query_helo(SPF_request_t *spf_request, SPF_response_t **spf_responsep) {
    request_query_args(spf_request, spf_responsep);
    varden::TraceQuery traced(spf_request, spf_responsep);
    SPF_errcode_t code;
    if (request_query_begin(spf_request, spf_responsep, &code, SPF_IDENTITY_HELO)) return code;

    SPF_response_t *rp = *spf_responsep;
    if (spf_request->helo_domain == nullptr)
        return varden::mode_rules(spf_request->spf_server).no_helo(rp);
    HeloSender sender(spf_request);
    if (!sender.ok()) return SPF_E_NO_MEMORY;
    spf_request->current_domain = spf_request->helo_domain;
    return request_query_domain(spf_request, rp);
}

SPF_errcode_t SPF_request_query_helo(SPF_request_t *spf_request, SPF_response_t **spf_responsep) {
    request_query_args(spf_request, spf_responsep);
    return varden::guard([&] { return request_query_helo(spf_request, spf_responsep); });
}

static SPF_errcode_t request_query_secondary_mx(SPF_request_t *spf_request,
                                                SPF_response_t **spf_responsep,
                                                const char *rcpt_to) {
    SPF_server_t *spf_server = request_query_args(spf_request, spf_responsep);
    varden::TraceQuery traced(spf_request, spf_responsep);
    SPF_errcode_t code;
    if (request_query_begin(spf_request, spf_responsep, &code, SPF_IDENTITY_MAILFROM)) return code;

        const char *at = strchr(rcpt_to, '@');
        const char *domain = at == nullptr ? rcpt_to : at + 1;
        if (!request_recipient_domain_ok(domain)) {
            code = SPF_response_push_error(*spf_responsep, SPF_E_BAD_CHAR,
                                           "Invalid recipient domain '%s'", domain);
            return request_query_evaluate(spf_request, *spf_responsep, nullptr, code);
        }
        spf_request->current_domain = domain;
        SPF_record_t *record = nullptr;
        {
            const std::string text = std::string("v=spf1 mx:") + domain;
            code = SPF_compile_record(spf_server, *spf_responsep, &record, text.c_str());
        }
        RecordPtr owned(record);
        varden::CheckBudget budget(spf_server);
        return budget.finish(*spf_responsep,
                             request_query_evaluate(spf_request, *spf_responsep, record, code));
}

SPF_errcode_t SPF_request_query_secondary_mx(SPF_request_t *spf_request,
                                             SPF_response_t **spf_responsep, const char *rcpt_to) {
    request_query_args(spf_request, spf_responsep);
    SPF_ASSERT_NOTNULL(rcpt_to);
    return varden::guard(
            [&] { return request_query_secondary_mx(spf_request, spf_responsep, rcpt_to); });
}

static SPF_errcode_t request_query_given_record(SPF_request_t *spf_request,
                                                SPF_response_t **spf_responsep, const char *record) {
    SPF_server_t *spf_server = request_query_args(spf_request, spf_responsep);
    varden::TraceQuery traced(spf_request, spf_responsep);
    SPF_errcode_t code;
    if (request_query_begin(spf_request, spf_responsep, &code, SPF_IDENTITY_MAILFROM)) return code;

    spf_request->current_domain = request_checked_domain(spf_request);
    if (!varden::mode_rules(spf_server).domain_valid(spf_request->current_domain)) {
        return SPF_response_conclude(*spf_responsep, SPF_RESULT_NONE, SPF_REASON_NONE,
                                     SPF_E_INVALID_DOMAIN);
    }
    SPF_record_t *compiled = nullptr;
    code = SPF_compile_record(spf_server, *spf_responsep, &compiled, record);
    RecordPtr owned(compiled);
    varden::CheckBudget budget(spf_server);
    return budget.finish(*spf_responsep,
                         request_query_evaluate(spf_request, *spf_responsep, compiled, code));
}

SPF_errcode_t SPF_request_query_given_record(SPF_request_t *spf_request,
                                             SPF_response_t **spf_responsep, const char *record) {
    request_query_args(spf_request, spf_responsep);
    return varden::guard(
            [&] { return request_query_given_record(spf_request, spf_responsep, record); });
}

}  // extern "C"
