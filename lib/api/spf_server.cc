/*
 * spf_server: the configuration every check shares, and the step from a
 * domain to its compiled SPF record.
 *
 * What it does: builds the DNS stack, compiles the default explanation and
 * local policy, keeps the receiving domain, the authserv-id, the limits and
 * the sanitize flag, and fetches, selects and compiles a domain's "v=spf1 " record.
 * Owns: the DNS stack, the compiled explanation and local policy, the
 * receiving domain, the authserv-id, the server's counters and settings
 * kept beside them (whether records are fetched ahead). A record returned by SPF_server_get_record belongs to
 * the caller.
 * Trust: TXT answers come from strangers: any number of strings of any
 * bytes. They are only compared by their first seven bytes and handed to
 * the compiler; in the RFC 7208 mode their whole length counts, so a NUL
 * inside a record cannot hide what follows it.
 * Limits: the host name buffer (kHostNameBuffer); the lookup limits are
 * stored as given and capped by the evaluation; the check time budget is
 * 0 (none) or more milliseconds.
 * Errors: creation failures are fatal through the error channel; setters
 * and record retrieval return codes and add their messages to the
 * response; NULL required arguments go to the error channel.
 */
#include <varden/spf_server.h>

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include "diag/spf_handles.h"
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_mode_rules.h"
#include "api/spf_server_counters.h"
#include "dns/spf_dns_budget.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_trace.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

namespace {

using varden::kHostNameBuffer;

// The two texts a deployment sets at configure time.
constexpr const char kDefaultExplanation[] =
    "Please see http://" VARDEN_EXP_HOST "/why.html?sender=%{S}&ip=%{C}&receiver=%{R}";
constexpr const char kWhitelistTerm[] = "include:" VARDEN_WHITELIST_DOMAIN;

constexpr int kCacheBits = 8;

using varden::ResponsePtr;
using varden::RrPtr;

// The host's name in a new buffer of kHostNameBuffer bytes; "localhost"
// and false when the system cannot tell it. NULL only without memory.
char *server_host_name(bool *ok) {
    char *buf = static_cast<char *>(calloc(1, kHostNameBuffer));
    if (buf == nullptr) return nullptr;
    *ok = gethostname(buf, kHostNameBuffer - 1) == 0 && buf[0] != '\0';
    buf[kHostNameBuffer - 1] = '\0';
    if (!*ok) strcpy(buf, "localhost");
    return buf;
}

// Installs one compiled default at creation; any message or code is fatal.
template <typename Setter>
void server_install_default(Setter &&set, const char *what) {
    SPF_response_t *raw = nullptr;
    SPF_errcode_t code = set(&raw);
    ResponsePtr rp(raw);
    if (rp != nullptr && SPF_response_message_count(rp.get()) > 0)
        SPF_error("Response errors compiling default %s", what);
    if (code != SPF_E_NONE) SPF_error("Error code %d compiling default %s", code, what);
}

// Creates the caller's response when its variable is still NULL.
bool server_response_ready(SPF_response_t **spf_responsep) {
    if (*spf_responsep == nullptr) *spf_responsep = SPF_response_create(nullptr);
    return *spf_responsep != nullptr;
}

}  // namespace

extern "C" {

static SPF_server_t *server_new(int dnstype, int debug) {
    auto *sp = static_cast<SPF_server_t *>(calloc(1, sizeof(SPF_server_t)));
    if (sp == nullptr) SPF_error("Failed to allocate the server");
    sp->debug = debug;
    sp->max_dns_lookups = varden::kMaxDnsMechs;
    sp->max_ptr_names = varden::kMaxPtrNames;
    sp->max_mx_names = varden::kMaxMxNames;
    sp->check_timeout = SPF_CHECK_TIMEOUT_DEFAULT;
    sp->counters = new (std::nothrow) SPF_server_counters();
    if (sp->counters == nullptr) SPF_error("Failed to allocate the server");
    sp->counters->records.reset(new (std::nothrow) varden::RecordCache());
    SPF_server_set_receiving_domain(sp, nullptr);

    const int type = dnstype;
    switch (type) {
    case SPF_DNS_RESOLV:
    case SPF_DNS_CACHE:
    case SPF_DNS_ARES:
    case SPF_DNS_ARES_CACHE:
        sp->resolver = type == SPF_DNS_RESOLV || type == SPF_DNS_CACHE
                               ? SPF_dns_resolv_new(nullptr, nullptr, debug)
                               : SPF_dns_ares_new(nullptr, nullptr, debug);
        if (sp->resolver == nullptr) SPF_error("Failed to create DNS resolver");
        if (type == SPF_DNS_CACHE || type == SPF_DNS_ARES_CACHE) {
            SPF_dns_server_t *cache = SPF_dns_cache_new(sp->resolver, nullptr, debug, kCacheBits);
            if (cache == nullptr) SPF_error("Failed to create DNS cache");
            sp->resolver = cache;
        }
        break;
    default:
        SPF_error("Unknown DNS type %d", type);
    }

    server_install_default(
        [sp](SPF_response_t **rpp) { return SPF_server_set_explanation(sp, kDefaultExplanation, rpp); },
        "explanation");
    server_install_default(
        [sp](SPF_response_t **rpp) { return SPF_server_set_local_policy(sp, "", 1, rpp); },
        "whitelist");
    return sp;
}

SPF_server_t *SPF_server_new(SPF_dns_type_t dnstype, int debug) {
    const int raw = varden::enum_raw(dnstype);  // C callers may pass any int
    return varden::guard([&] { return server_new(raw, debug); });
}

// The servers of the stack's c-ares layer; the first one met from the top.
static SPF_errcode_t server_set_dns_servers(SPF_server_t *spf_server, const char *servers) {
    for (SPF_dns_server_t *layer = spf_server->resolver; layer != nullptr; layer = layer->layer_below) {
        SPF_errcode_t code = SPF_dns_ares_set_servers(layer, servers);
        if (code != SPF_E_NOT_CONFIGURED) return code;
    }
    return SPF_E_NOT_CONFIGURED;
}

SPF_errcode_t SPF_server_set_dns_servers(SPF_server_t *spf_server, const char *servers) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_dns_servers(spf_server, servers); });
}

static void server_free(SPF_server_t *spf_server) {
    if (spf_server->resolver != nullptr) SPF_dns_free(spf_server->resolver);
    SPF_record_free(spf_server->local_policy);
    SPF_macro_free(spf_server->explanation);
    free(spf_server->receiving_domain);
    free(spf_server->authserv_id);
    delete spf_server->counters;
    free(spf_server);
}

void SPF_server_free(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    varden::guard([&] { server_free(spf_server); });
}

static SPF_errcode_t server_set_explanation(SPF_server_t *spf_server, const char *exp,
                                            SPF_response_t **spf_responsep) {
    if (!server_response_ready(spf_responsep)) return SPF_E_NO_MEMORY;

    SPF_macro_t *compiled = nullptr;
    SPF_errcode_t code = SPF_compile_macro(spf_server, *spf_responsep, &compiled, exp);
    if (code == SPF_E_NONE && compiled == nullptr) code = SPF_E_INTERNAL;
    if (code == SPF_E_NONE) {
        SPF_macro_free(spf_server->explanation);
        spf_server->explanation = compiled;
        return SPF_E_NONE;
    }
    SPF_response_push_error(*spf_responsep, code, "Failed to compile explanation '%s'", exp);
    SPF_macro_free(compiled);
    return code;
}

SPF_errcode_t SPF_server_set_explanation(SPF_server_t *spf_server, const char *exp,
                                         SPF_response_t **spf_responsep) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(exp);
    SPF_ASSERT_NOTNULL(spf_responsep);
    return varden::guard([&] { return server_set_explanation(spf_server, exp, spf_responsep); });
}

SPF_errcode_t SPF_server_set_local_policy(SPF_server_t *spf_server, const char *policy,
                                          int use_default_whitelist,
                                          SPF_response_t **spf_responsep) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(policy);
    SPF_ASSERT_NOTNULL(spf_responsep);
    return varden::guard([&]() -> SPF_errcode_t {
        std::string text = std::string("v=spf1 ") + policy;
        if (use_default_whitelist) {
            text += ' ';
            text += kWhitelistTerm;
        }
        if (!server_response_ready(spf_responsep)) return SPF_E_NO_MEMORY;

        SPF_record_t *compiled = nullptr;
        SPF_errcode_t code = SPF_compile_record(spf_server, *spf_responsep, &compiled, text.c_str());
        if (code == SPF_E_NONE && compiled == nullptr) code = SPF_E_INTERNAL;
        if (code == SPF_E_NONE) {
            SPF_record_free(spf_server->local_policy);
            spf_server->local_policy = compiled;
            return SPF_E_NONE;
        }
        SPF_response_push_error(*spf_responsep, code, "Failed to compile local policy '%s'", policy);
        SPF_record_free(compiled);
        return code;
    });
}

static SPF_errcode_t server_set_receiving_domain(SPF_server_t *spf_server, const char *dom) {
    // The new name is made before the old one goes, so a failure never
    // leaves the server without a receiving domain.
    bool ok = true;
    char *name = dom != nullptr ? strdup(dom) : server_host_name(&ok);
    if (name == nullptr) return SPF_E_NO_MEMORY;
    free(spf_server->receiving_domain);
    spf_server->receiving_domain = name;
    return ok ? SPF_E_NONE : SPF_E_INTERNAL;
}

SPF_errcode_t SPF_server_set_receiving_domain(SPF_server_t *spf_server, const char *dom) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_receiving_domain(spf_server, dom); });
}

static SPF_errcode_t server_set_authserv_id(SPF_server_t *spf_server, const char *id) {
    char *copy = nullptr;
    if (id != nullptr && (copy = strdup(id)) == nullptr) return SPF_E_NO_MEMORY;
    free(spf_server->authserv_id);
    spf_server->authserv_id = copy;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_authserv_id(SPF_server_t *spf_server, const char *id) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_authserv_id(spf_server, id); });
}

const char *SPF_server_get_authserv_id(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&]() -> const char * {
        return spf_server->authserv_id != nullptr ? spf_server->authserv_id
                                                  : spf_server->receiving_domain;
    });
}

static SPF_errcode_t server_set_sanitize(SPF_server_t *spf_server, int sanitize) {
    spf_server->sanitize = sanitize;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_sanitize(SPF_server_t *spf_server, int sanitize) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_sanitize(spf_server, sanitize); });
}

static SPF_errcode_t server_set_max_dns_lookups(SPF_server_t *spf_server, int max_dns_lookups) {
    spf_server->max_dns_lookups = max_dns_lookups;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_max_dns_lookups(SPF_server_t *spf_server, int max_dns_lookups) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_max_dns_lookups(spf_server, max_dns_lookups); });
}

static SPF_errcode_t server_set_max_mx_names(SPF_server_t *spf_server, int max_mx_names) {
    spf_server->max_mx_names = max_mx_names;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_max_mx_names(SPF_server_t *spf_server, int max_mx_names) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_max_mx_names(spf_server, max_mx_names); });
}

static SPF_errcode_t server_set_max_ptr_names(SPF_server_t *spf_server, int max_ptr_names) {
    spf_server->max_ptr_names = max_ptr_names;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_max_ptr_names(SPF_server_t *spf_server, int max_ptr_names) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_max_ptr_names(spf_server, max_ptr_names); });
}

static int server_get_max_dns_lookups(SPF_server_t *spf_server) {
    return spf_server->max_dns_lookups;
}

int SPF_server_get_max_dns_lookups(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_max_dns_lookups(spf_server); });
}

static int server_get_max_mx_names(SPF_server_t *spf_server) {
    return spf_server->max_mx_names;
}

int SPF_server_get_max_mx_names(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_max_mx_names(spf_server); });
}

static int server_get_max_ptr_names(SPF_server_t *spf_server) {
    return spf_server->max_ptr_names;
}

int SPF_server_get_max_ptr_names(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_max_ptr_names(spf_server); });
}

// The field selects the server's rules object: mode_rules() maps it to
// kRfc7208Rules or kDefaultRules (diag/spf_mode_rules.h).
static SPF_errcode_t server_set_rfc7208(SPF_server_t *spf_server, int on) {
    spf_server->rfc7208 = on != 0 ? 1 : 0;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_rfc7208(SPF_server_t *spf_server, int on) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_rfc7208(spf_server, on); });
}

static int server_get_rfc7208(SPF_server_t *spf_server) { return spf_server->rfc7208; }

int SPF_server_get_rfc7208(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_rfc7208(spf_server); });
}

static SPF_errcode_t server_set_check_timeout(SPF_server_t *spf_server, int ms) {
    if (ms < 0) return SPF_E_BAD_OPTION;
    spf_server->check_timeout = ms;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_check_timeout(SPF_server_t *spf_server, int ms) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_check_timeout(spf_server, ms); });
}

static int server_get_check_timeout(SPF_server_t *spf_server) { return spf_server->check_timeout; }

int SPF_server_get_check_timeout(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_check_timeout(spf_server); });
}

static SPF_errcode_t server_set_fetch_ahead(SPF_server_t *spf_server, int on) {
    spf_server->counters->fetch_ahead = on != 0;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_fetch_ahead(SPF_server_t *spf_server, int on) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_fetch_ahead(spf_server, on); });
}

static int server_get_fetch_ahead(SPF_server_t *spf_server) { return spf_server->counters->fetch_ahead ? 1 : 0; }

int SPF_server_get_fetch_ahead(SPF_server_t *spf_server) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_get_fetch_ahead(spf_server); });
}

// The server's own counters and those of every layer of its stack that
// counts (a resolver layer over the system resolver or c-ares, a cache
// layer).
static SPF_errcode_t server_get_stats(SPF_server_t *spf_server, SPF_stats_t *stats) {
    varden::DnsLayerStats dns;
    for (SPF_dns_server_t *layer = spf_server->resolver; layer != nullptr; layer = layer->layer_below) {
        if (!varden::dns_resolv_add_stats(layer, &dns) && !varden::dns_ares_add_stats(layer, &dns))
            varden::dns_cache_add_stats(layer, &dns);
    }
    *stats = SPF_stats_t{};
    stats->dns_answers = dns.answers;
    stats->dns_nxdomain = dns.nxdomain;
    stats->dns_no_data = dns.no_data;
    stats->dns_temp_failures = dns.temp_failures;
    stats->dns_timeouts = dns.timeouts;
    stats->dns_failures = dns.failures;
    stats->cache_hits = dns.cache_hits;
    stats->cache_misses = dns.cache_misses;
    if (spf_server->counters != nullptr)
        stats->check_timeouts = spf_server->counters->check_timeouts.load(std::memory_order_relaxed);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_get_stats(SPF_server_t *spf_server, SPF_stats_t *stats) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(stats);
    return varden::guard([&] { return server_get_stats(spf_server, stats); });
}

}  // extern "C"

// Compiles the one SPF record text found for `domain` into *recordp, with
// the messages of a failure added to rp.
static SPF_errcode_t server_compile_found(SPF_server_t *spf_server, SPF_response_t *rp,
                                          SPF_record_t **recordp, const char *domain,
                                          const char *found, size_t found_length) {
    const varden::ModeRules &rules = varden::mode_rules(spf_server);
    if (!rules.record_text_ok(found, found_length)) {
        return SPF_response_push_error(rp, SPF_E_SYNTAX, "SPF record for '%s' holds a NUL character",
                                       domain);
    }
    SPF_errcode_t code = SPF_compile_record(spf_server, rp, recordp, found);
    if (code == SPF_E_NONE) return SPF_E_NONE;
    code = rules.compile_failed(recordp, code);
    return SPF_response_push_error(rp, code, "Failed to compile SPF record for '%s'", domain);
}

// Whether this fetch may use the record cache: a cache layer on top that
// keeps the answer, and nothing that would see the lookup it saves (debug
// lines, a trace, a spent time budget, errors already in the response,
// which the compiler would take for its own).
static bool server_record_cache_usable(SPF_server_t *spf_server, SPF_response_t *rp, time_t *now) {
    return spf_server->counters != nullptr && spf_server->counters->records != nullptr &&
           spf_server->debug <= 0 && spf_server->resolver->debug <= 0 &&
           varden::dns_trace_sink == nullptr && varden::dns_budget_left_ms() != 0 &&
           SPF_response_error_count(rp) == 0 && varden::dns_cache_now(spf_server->resolver, now);
}

// Counts the texts of a TXT answer that the mode rules take for an SPF
// record, and points at the last one; `say` prints a debug line for each.
static int server_find_record(SPF_server_t *spf_server, const SPF_dns_rr_t *rr, bool say, const char **found,
                              size_t *found_length) {
    const varden::ModeRules &rules = varden::mode_rules(spf_server);
    int found_count = 0;
    for (int i = 0; i < rr->count; ++i) {
        const char *text = static_cast<const char *>(rr->items[i]);
        if (text == nullptr) continue;
        const size_t length = SPF_dns_rr_text_length(rr, i);
        if (!rules.record_tag(text, length)) continue;
        if (say) SPF_debug("found SPF record: %s", text);
        *found = text;
        *found_length = length;
        ++found_count;
    }
    return found_count;
}

namespace varden {

SPF_record_t *server_record_of_answer(SPF_server_t *spf_server, const SPF_dns_rr_t *rr) {
    if (spf_server->debug > 0 || rr->herrno != SPF_DNS_NETDB_SUCCESS) return nullptr;
    const char *found = nullptr;
    size_t found_length = 0;
    if (server_find_record(spf_server, rr, false, &found, &found_length) != 1) return nullptr;
    if (!mode_rules(spf_server).record_text_ok(found, found_length)) return nullptr;
    ResponsePtr scratch(SPF_response_create(nullptr));
    if (scratch == nullptr) return nullptr;
    SPF_record_t *record = nullptr;
    if (SPF_compile_record(spf_server, scratch.get(), &record, found) == SPF_E_NONE) return record;
    SPF_record_free(record);
    return nullptr;
}

SPF_errcode_t server_borrow_record(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                   SPF_response_t *spf_response, RecordRef *out) {
    const char *domain = spf_request->current_domain;
    SPF_ASSERT_NOTNULL(domain);
    out->reset();

    time_t now = 0;
    const bool cached = server_record_cache_usable(spf_server, spf_response, &now);
    const int mode = spf_server->rfc7208;
    RecordCache *cache = cached ? spf_server->counters->records.get() : nullptr;
    if (cache != nullptr && cache->find(domain, mode, now, out))
        return record_cache_replay(out->entry(), spf_response);

    // The name asked may differ from the domain (its A-labels); the
    // record is kept under the domain, for the mode's one mapping.
    std::string query;
    const char *asked = varden::mode_rules(spf_server).query_name(domain, query);
    RrPtr rr(SPF_dns_lookup(spf_server->resolver, asked, SPF_DNS_RR_TXT, 1));
    if (rr == nullptr) return SPF_response_push_error(spf_response, SPF_E_NO_MEMORY, nullptr);

    switch (rr->herrno) {
    case SPF_DNS_NETDB_SUCCESS:
        break;
    case SPF_DNS_HOST_NOT_FOUND:
        spf_response->result = SPF_RESULT_NONE;
        spf_response->reason = SPF_REASON_NOT_FOUND;
        return SPF_response_push_error(spf_response, SPF_E_NO_RECORD, "Host '%s' not found.", domain);
    case SPF_DNS_NO_DATA:
        spf_response->result = SPF_RESULT_NONE;
        spf_response->reason = SPF_REASON_NOT_FOUND;
        return SPF_response_push_error(spf_response, SPF_E_NO_RECORD, "No DNS data for '%s'.", domain);
    case SPF_DNS_TRY_AGAIN:
        return SPF_response_push_error(spf_response, SPF_E_DNS_FAILURE,
                                       "Temporary DNS failure for '%s'.", domain);
    default:
        return SPF_response_push_error(spf_response, SPF_E_DNS_FAILURE,
                                       "Unknown DNS failure for '%s': %d.", domain, rr->herrno);
    }

    if (rr->count <= 0) {
        return SPF_response_push_error(spf_response, SPF_E_NO_RECORD,
                                       "No TXT records returned from DNS lookup for '%s'", domain);
    }

    // Exactly one text that the mode rules take for an SPF record may
    // exist.
    const char *found = nullptr;
    size_t found_length = 0;
    const int found_count = server_find_record(spf_server, rr.get(), spf_server->debug > 0, &found, &found_length);
    if (found_count == 0)
        return SPF_response_push_error(spf_response, SPF_E_NO_RECORD, "No SPF records for '%s'", domain);
    if (found_count > 1) {
        return SPF_response_push_error(spf_response, SPF_E_RESULT_UNKNOWN,
                                       "Multiple SPF records for '%s'", domain);
    }

    // The compiled record lives as long as the answer it came from; an
    // answer the cache did not keep is compiled for this check alone.
    time_t expires = 0;
    ResponsePtr scratch;
    if (cache != nullptr && dns_cache_expiry(spf_server->resolver, asked, SPF_DNS_RR_TXT, &expires))
        scratch.reset(SPF_response_create(nullptr));
    SPF_record_t *record = nullptr;
    if (scratch == nullptr) {
        SPF_errcode_t code = server_compile_found(spf_server, spf_response, &record, domain, found,
                                                  found_length);
        out->own(record);
        return code;
    }
    SPF_errcode_t code = server_compile_found(spf_server, scratch.get(), &record, domain, found,
                                              found_length);
    if (!cache->store(domain, mode, expires, now, code, record, scratch.get(), out))
        return SPF_response_push_error(spf_response, SPF_E_NO_MEMORY, nullptr);
    return record_cache_replay(out->entry(), spf_response);
}

}  // namespace varden

extern "C" {

static SPF_errcode_t server_set_record_cache(SPF_server_t *spf_server, int max_entries,
                                             size_t max_bytes) {
    if (max_entries < 0 || max_bytes == 0) return SPF_E_BAD_OPTION;
    if (spf_server->counters == nullptr) return SPF_E_NO_MEMORY;
    auto &records = spf_server->counters->records;
    if (max_entries == 0) {
        records.reset();
        return SPF_E_NONE;
    }
    if (records == nullptr) records.reset(new varden::RecordCache());
    records->set_limits(max_entries, max_bytes);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_set_record_cache(SPF_server_t *spf_server, int max_entries, size_t max_bytes) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return server_set_record_cache(spf_server, max_entries, max_bytes); });
}

static SPF_errcode_t server_get_record_stats(SPF_server_t *spf_server, SPF_record_stats_t *stats) {
    *stats = SPF_record_stats_t{};
    if (spf_server->counters == nullptr || spf_server->counters->records == nullptr) return SPF_E_NONE;
    const varden::RecordCacheStats s = spf_server->counters->records->stats();
    stats->hits = s.hits;
    stats->misses = s.misses;
    stats->entries = static_cast<unsigned long long>(s.entries);
    stats->bytes = s.bytes;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_server_get_record_stats(SPF_server_t *spf_server, SPF_record_stats_t *stats) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(stats);
    return varden::guard([&] { return server_get_record_stats(spf_server, stats); });
}

static SPF_errcode_t server_get_record(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                       SPF_response_t *spf_response, SPF_record_t **spf_recordp) {
    *spf_recordp = nullptr;
    varden::RecordRef ref;
    const SPF_errcode_t code = varden::server_borrow_record(spf_server, spf_request, spf_response, &ref);
    const bool had = ref.get() != nullptr;
    *spf_recordp = ref.give_away();
    if (had && *spf_recordp == nullptr) return SPF_response_push_error(spf_response, SPF_E_NO_MEMORY, nullptr);
    return code;
}

SPF_errcode_t SPF_server_get_record(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                    SPF_response_t *spf_response, SPF_record_t **spf_recordp) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(spf_request);
    if (spf_server->resolver == nullptr)
        spf_report_null(SPF_FILE, __LINE__, "spf_server->resolver");
    SPF_ASSERT_NOTNULL(spf_response);
    SPF_ASSERT_NOTNULL(spf_recordp);
    return varden::guard(
            [&] { return server_get_record(spf_server, spf_request, spf_response, spf_recordp); });
}

}  // extern "C"
