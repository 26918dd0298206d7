/*
 * spf_trace: collection of a query's evaluation trace, and the C accessors.
 *
 * What it does: the hooks declared in spf_trace.h add steps to the trace
 * of the query running on this thread: records, terms with their outcome
 * and the running counts, DNS lookups with their answers, the explanation
 * and the result. The C entry points of spf_trace.h read the finished
 * trace.
 * Owns: the trace while its query runs (then the response owns it); every
 * text a step holds.
 * Trust: record texts, names and answers come from strangers: they are
 * copied, cut at kTraceMaxText / kTraceMaxName bytes and kTraceMaxItems
 * items, never interpreted.
 * Limits: kTraceMaxSteps steps; the result step is always kept.
 * Errors: a failed allocation while collecting stops the collection and
 * marks the trace cut; the check itself never sees it.
 * Threads: the trace being collected is per thread (trace_active,
 * thread_local): the hooks add to the trace of the query running on the
 * calling thread only. A finished trace belongs to its response, which
 * one thread at a time reads through the accessors.
 */
#include "eval/spf_trace.h"

#include <varden/spf_dns.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_mode_rules.h"
#include "eval/spf_eval.h"
#include "eval/spf_trace_tree.h"
#include "record/spf_id2str.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace varden {

// Collects the steps of one SPF check as a tree and turns it into a flat list that the C accessors
// read. TraceQuery installs a new Trace for the calling thread. The record, term and explanation
// hooks then open nodes on a stack, and each DNS answer becomes a leaf under the innermost open
// node. When TraceQuery ends, it restores the previous trace, lets finish() add the result and
// flatten the tree, and hands the trace to the response. Hooks must close what they opened before
// the query ends, since they hold raw pointers into the tree.
thread_local Trace *trace_active = nullptr;

namespace {

// Keeps at most max bytes of [s, s + n); true when it cut.
bool trace_keep(std::string &out, const char *s, size_t n, size_t max) {
    // A null text counts as empty and uncut; assigning from a null pointer would be undefined.
    if (s == nullptr) {
        out.clear();
        return false;
    }
    // A text of exactly max bytes is whole: with max 3, "abc" stays and gives false, while "abcd"
    // becomes "abc" and gives true.
    const bool cut = n > max;
    out.assign(s, cut ? max : n);
    return cut;
}

// For NUL-terminated text only, as strlen finds the length; bytes that may hold NULs need the
// overload with a length.
bool trace_keep(std::string &out, const char *s, size_t max) {
    return trace_keep(out, s, s != nullptr ? strlen(s) : 0, max);
}

const char *trace_outcome(int herrno) {
    switch (herrno) {
        case SPF_DNS_NETDB_SUCCESS: return "answer";
        case SPF_DNS_HOST_NOT_FOUND: return "no such name";
        case SPF_DNS_NO_DATA: return "no data";
        case SPF_DNS_TRY_AGAIN: return "temporary failure";
        default: return "failure";
    }
}

// The text of answer item i: an address, a host name or TXT bytes (NULs
// inside kept). Empty when the item is missing or too short.
std::string trace_item_text(const SPF_dns_rr_t *rr, int i) {
    // Neither array is bounds-checked here, so the caller must keep i below rr->capacity, as the
    // loop in dns_answer does.
    const void *item = rr->items[i];
    const size_t size = rr->item_sizes[i];
    if (item == nullptr) return std::string();
    char buf[kIpv6TextSize];
    switch (rr->rr_type) {
        case SPF_DNS_RR_A: {
            if (size < sizeof(struct in_addr)) return std::string();
            struct in_addr a;
            // Copied into a local struct because the item is untyped bytes with no promised
            // alignment.
            memcpy(&a, item, sizeof a);
            return spf_ipv4_text(a, buf);
        }
        case SPF_DNS_RR_AAAA: {
            if (size < sizeof(struct in6_addr)) return std::string();
            struct in6_addr a;
            memcpy(&a, item, sizeof a);
            return spf_ipv6_text(a, buf);
        }
        case SPF_DNS_RR_TXT: {
            size_t n = SPF_dns_rr_text_length(rr, i);
            // The stored length counts only when it lies between 1 and size - 1. Otherwise the
            // text runs to the first NUL or to size, whichever comes first, so the read stays
            // inside the item.
            if (n == 0 || n >= size) n = strnlen(static_cast<const char *>(item), size);
            return std::string(static_cast<const char *>(item), n);
        }
        default:
            return std::string(static_cast<const char *>(item),
                               strnlen(static_cast<const char *>(item), size));
    }
}

// Any prefix other than these three gives an empty string, so the term's text then starts with the
// mechanism itself.
const char *trace_qualifier(uint8_t prefix) {
    switch (prefix) {
        case SPF_RESULT_FAIL: return "-";
        case SPF_RESULT_SOFTFAIL: return "~";
        case SPF_RESULT_NEUTRAL: return "?";
        default: return "";
    }
}

// Why a term did not match, from what it found.
std::string trace_no_match_why(const Trace &trace, const TraceNode &term) {
    const TraceNode *last_lookup = nullptr;
    bool answered = false;
    for (const auto &child : term.children) {
        // For an include, the nested record decides, so it wins over any lookup seen before it.
        // Lookups made inside that record are its own children and do not appear in this loop.
        if (child->step.kind == SPF_TRACE_RECORD && term.mech_type == SPF_MECH_INCLUDE)
            return std::string("included record ended ") +
                   trace_result_name(trace, child->step.result) + " (not pass)";
        if (child->step.kind != SPF_TRACE_LOOKUP) continue;
        last_lookup = child.get();
        // One lookup with records is enough. If an mx term gets its MX list but a later address
        // lookup finds no such name, the term did have data, and the reason becomes "no match for"
        // the client.
        if (child->step.herrno == SPF_DNS_NETDB_SUCCESS && child->step.item_count > 0)
            answered = true;
    }
    // When no lookup brought records, the last one is named: "no data" followed by "no such name"
    // reports "no such name".
    if (last_lookup != nullptr && !answered)
        return std::string(trace_outcome(last_lookup->step.herrno)) + " for " +
               last_lookup->domain + " " + SPF_dns_rr_type_name(last_lookup->step.rr_type);
    if (term.mech_type == SPF_MECH_PTR)
        return "no host name of " + trace.client + " confirmed in the target domain";
    if (term.mech_type == SPF_MECH_EXISTS) return "no address record";
    return "no match for " + trace.client;
}

}  // namespace

const char *trace_result_name(const Trace &trace, SPF_result_t result) {
    return trace.rules->result_name(result);
}

// Hangs a new node under the innermost open node, or under the root when none is open. Returns
// null when the collection has stopped, the step limit is reached or memory runs out, so every
// caller has to check.
TraceNode *Trace::add(SPF_trace_kind_t kind) {
    if (stopped_) return nullptr;
    // The result step passes the limit, so a full trace still tells how the check ended. Reaching
    // the limit does not stop the collection; it only refuses further steps of other kinds.
    if (steps_ >= kTraceMaxSteps && kind != SPF_TRACE_RESULT) {
        cut_ = true;
        return nullptr;
    }
    TraceNode *parent = open_.empty() ? &root : open_.back();
    try {
        parent->children.push_back(std::make_unique<TraceNode>());
    } catch (...) {
        stop();
        return nullptr;
    }
    // The raw pointer stays valid when the children vector grows, because the vector moves the
    // unique_ptr and not the node.
    TraceNode *node = parent->children.back().get();
    node->parent = parent;
    node->step.kind = kind;
    ++steps_;
    return node;
}

TraceNode *Trace::open(SPF_trace_kind_t kind) {
    TraceNode *node = add(kind);
    if (node == nullptr) return nullptr;
    try {
        open_.push_back(node);
    } catch (...) {
        // The node is already in the tree and stays there as a bare leaf; the caller gets null and
        // fills in nothing more.
        stop();
        return nullptr;
    }
    return node;
}

void Trace::close(TraceNode *node) {
    // Searches from the innermost node and drops the found one with everything opened after it.
    // With A, B, C open, closing B leaves only A. A node that is not on the stack changes nothing.
    for (size_t i = open_.size(); i > 0; --i) {
        if (open_[i - 1] != node) continue;
        open_.resize(i - 1);
        return;
    }
}

void Trace::dns_answer(const char *domain, int rr_type, const SPF_dns_rr_t *rr,
                       int64_t elapsed_ms, bool from_cache) {
    // Uses add and not open: a lookup is complete at once and never becomes the parent of later
    // steps.
    TraceNode *node = add(SPF_TRACE_LOOKUP);
    if (node == nullptr) return;
    SPF_trace_step_t &s = node->step;
    s.rr_type = rr_type;
    s.herrno = rr->herrno;
    s.outcome = trace_outcome(rr->herrno);
    // A negative count is recorded as zero items.
    s.item_count = rr->count > 0 ? rr->count : 0;
    s.elapsed_ms = static_cast<long>(elapsed_ms);
    s.from_cache = from_cache ? 1 : 0;
    try {
        s.text_cut = trace_keep(node->domain, domain, kTraceMaxName);
        const int keep = s.item_count < kTraceMaxItems ? s.item_count : kTraceMaxItems;
        // Set here when whole items are left out, and again below when a single item's text is
        // shortened.
        s.items_cut = keep < s.item_count;
        // The capacity bound protects the unchecked array reads in trace_item_text; items_kept is
        // therefore taken from the items really stored, not from keep.
        for (int i = 0; i < keep && i < rr->capacity; ++i) {
            std::string item = trace_item_text(rr, i);
            if (item.size() > kTraceMaxText) {
                item.resize(kTraceMaxText);
                s.items_cut = 1;
            }
            node->items.push_back(std::move(item));
        }
        s.items_kept = static_cast<int>(node->items.size());
    } catch (...) {
        stop();
    }
}

// Walks the tree in pre-order, so a step comes before its children and level tells the nesting,
// with the root at 0. The step's pointers refer to the node's own strings, which must not change
// afterwards.
void Trace::flatten(TraceNode *node, int level) {
    SPF_trace_step_t &s = node->step;
    s.level = level;
    // A check, record or lookup step always has a non-null domain, even if it is empty; other
    // kinds get null when they have none.
    const bool named = s.kind == SPF_TRACE_CHECK || s.kind == SPF_TRACE_RECORD ||
                       s.kind == SPF_TRACE_LOOKUP || !node->domain.empty();
    s.domain = named ? node->domain.c_str() : nullptr;
    s.text = node->text.empty() && s.kind != SPF_TRACE_RECORD && s.kind != SPF_TRACE_TERM
                     ? nullptr
                     : node->text.c_str();
    s.why = node->why.empty() ? nullptr : node->why.c_str();
    // Cleared first so that flattening again would not list the items twice.
    node->item_ptrs.clear();
    for (const std::string &item : node->items) node->item_ptrs.push_back(item.c_str());
    s.items = node->item_ptrs.empty() ? nullptr : node->item_ptrs.data();
    flat_.push_back(node);
    for (auto &child : node->children) flatten(child.get(), level + 1);
}

void Trace::finish(const SPF_request_t *sr, const SPF_response_t *rp) {
    // Emptying the stack makes the result step a direct child of the root, even if some node was
    // left open.
    open_.clear();
    identity = sr->identity;
    root.step.kind = SPF_TRACE_CHECK;
    try {
        root.step.text_cut = trace_keep(root.domain, sr->current_domain, kTraceMaxName);
        root.text = client;
    } catch (...) {
        stop();
    }
    // The result is kept even when the trace stopped collecting.
    stopped_ = false;
    if (TraceNode *end = add(SPF_TRACE_RESULT)) {
        end->step.result = rp->result;
        end->step.reason = rp->reason;
        end->step.errcode = rp->errcode;
        try {
            for (int i = 0; i < rp->messages_used; ++i) {
                // Takes the first error message that has a text, skipping warnings and later
                // errors; without one, the text of the error code serves below.
                if (!rp->messages[i].is_error || rp->messages[i].text == nullptr) continue;
                trace_keep(end->text, rp->messages[i].text, kTraceMaxText);
                break;
            }
            if (end->text.empty() && rp->errcode != SPF_E_NONE)
                end->text = SPF_errcode_text(rp->errcode);
        } catch (...) {
            cut_ = true;
        }
    }
    try {
        flat_.clear();
        flatten(&root, 0);
    } catch (...) {
        // The flat list is either complete or empty, so readers do not see half a tree.
        flat_.clear();
        cut_ = true;
    }
}

// Formats on the first call and returns the stored string after that, so the pointer lives as long
// as the trace. The flag is set only after success: a failed allocation gives null, and the next
// call tries again.
const char *Trace::text() {
    if (!have_text_) {
        try {
            text_ = trace_format_text(*this);
        } catch (...) {
            return nullptr;
        }
        have_text_ = true;
    }
    return text_.c_str();
}

// Works like text(), with its own string and flag.
const char *Trace::json() {
    if (!have_json_) {
        try {
            json_ = trace_format_json(*this);
        } catch (...) {
            return nullptr;
        }
        have_json_ = true;
    }
    return json_.c_str();
}

// Does nothing when tracing is off or the trace cannot be allocated, and the check goes on
// untraced. The response is kept as a pointer to a pointer because it is read only when the query
// ends.
TraceQuery::TraceQuery(SPF_request_t *sr, SPF_response_t **rpp) : sr_(sr), rpp_(rpp) {
    if (!sr->trace) return;
    trace_ = new (std::nothrow) Trace;
    if (trace_ == nullptr) return;
    const SPF_server_t *server = sr->spf_server;
    // The rules come first: the limits are computed from them, and trace_result_name dereferences
    // them.
    trace_->rules = &mode_rules(server);
    trace_->limits = trace_limits(*trace_->rules, server);
    char buf[kIpv6TextSize];
    try {
        if (sr->client_family == AF_INET6)
            trace_->client = spf_ipv6_text(sr->client_ipv6, buf);
        else if (sr->client_family == AF_INET)
            trace_->client = spf_ipv4_text(sr->client_ipv4, buf);
    } catch (...) {
        trace_->stop();
    }
    // Remembers an outer query's trace on this thread. The destructor puts it back, so nested
    // queries must end in reverse order of their start.
    saved_ = trace_active;
    trace_active = trace_;
    // Both pointers move together; the destructor relies on this when it restores them from the
    // one saved value.
    dns_trace_sink = trace_;
}

TraceQuery::~TraceQuery() {
    if (trace_ == nullptr) return;
    // Restored before finish() runs, so nothing done from here on is added to this trace through
    // the hooks.
    trace_active = saved_;
    dns_trace_sink = saved_;
    SPF_response_t *rp = *rpp_;
    // Without a response there is no one to own the trace, so it is freed here.
    if (rp == nullptr) {
        delete trace_;
        return;
    }
    trace_->finish(sr_, rp);
    // A response owns one trace at a time; one left from an earlier query is freed, and pointers
    // into it end with it.
    delete rp->trace;
    rp->trace = trace_;
}

// Needs an active trace, as trace_active is used without a check. node_ stays null when no step
// was added, and close() then does nothing.
void TraceRecord::open(SPF_record_t *record, const SPF_request_t *sr, int depth) {
    Trace *t = trace_active;
    node_ = t->open(SPF_TRACE_RECORD);
    if (node_ == nullptr) return;
    node_->step.depth = depth;
    char *buf = nullptr;
    size_t len = 0;
    try {
        node_->step.text_cut = trace_keep(node_->domain, sr->current_domain, kTraceMaxName);
        if (SPF_record_stringify(record, &buf, &len) == SPF_E_NONE && buf != nullptr)
            node_->step.text_cut |= trace_keep(node_->text, buf, kTraceMaxText);
    } catch (...) {
        t->stop();
    }
    // Outside the try block, so the buffer is released also when copying the text throws.
    free(buf);
}

void TraceRecord::close(const SPF_response_t *rp) {
    if (node_ == nullptr) return;
    // Without a response the record is closed with no result filled in.
    if (rp != nullptr) {
        node_->step.result = rp->result;
        node_->step.reason = rp->reason;
        node_->step.errcode = rp->errcode;
    }
    if (trace_active != nullptr) trace_active->close(node_);
    node_ = nullptr;
}

// Needs an active trace, like TraceRecord::open.
void TraceTerm::open(const MechView &m) {
    Trace *t = trace_active;
    node_ = t->open(SPF_TRACE_TERM);
    if (node_ == nullptr) return;
    node_->mech_type = m.type;
    // The qualifier is stored as the result the term gives if it matches; close() replaces it when
    // the term ended the check in another way.
    node_->step.result = static_cast<SPF_result_t>(m.prefix);
    char *text = mech_stringify(m);
    try {
        node_->text = trace_qualifier(m.prefix);
        std::string body;
        // The limit applies to the body alone, so with its qualifier the text can be one byte
        // longer than kTraceMaxText.
        node_->step.text_cut = trace_keep(body, text != nullptr ? text : "?", kTraceMaxText);
        // The record's own spelling: stringify writes "redirect:".
        if (m.type == SPF_MECH_REDIRECT && body.compare(0, 9, "redirect:") == 0) body[8] = '=';
        node_->text += body;
    } catch (...) {
        t->stop();
    }
    free(text);
}

// Must follow an open() that gave a node, since node_ is used without a check.
void TraceTerm::close(SPF_trace_match_t how) {
    Trace *t = trace_active;
    SPF_trace_step_t &s = node_->step;
    s.match = how;
    // Copied from the response at closing time, so the counts include what nested records used up.
    s.dns_terms = rp_->dns_mechs_used;
    s.void_lookups = rp_->void_lookups;
    // Counts the address lookups directly below the term: an MX answer followed by three A lookups
    // gives 3, as the MX lookup itself is left out.
    if (node_->mech_type == SPF_MECH_MX || node_->mech_type == SPF_MECH_PTR) {
        for (const auto &child : node_->children) {
            const int type = child->step.rr_type;
            if (child->step.kind == SPF_TRACE_LOOKUP &&
                (type == SPF_DNS_RR_A || type == SPF_DNS_RR_AAAA))
                ++s.names;
        }
    }
    try {
        if (how == SPF_TRACE_MATCHED) {
            s.reason = SPF_REASON_MECHANISM;
        } else if (how == SPF_TRACE_ENDED) {
            // The check's own result replaces the qualifier stored by open(), because the term did
            // not decide through a match.
            s.result = rp_->result;
            s.reason = rp_->reason;
            s.errcode = rp_->errcode;
            if (rp_->errcode != SPF_E_NONE)
                node_->why = SPF_errcode_text(rp_->errcode);
            else
                node_->why = "the redirect's record gave the result";
        } else if (t != nullptr) {
            node_->why = trace_no_match_why(*t, *node_);
        }
    } catch (...) {
        if (t != nullptr) t->stop();
    }
    if (t != nullptr) t->close(node_);
    node_ = nullptr;
}

void TraceExplanation::open() { node_ = trace_active->open(SPF_TRACE_EXPLANATION); }

void TraceExplanation::close(const char *text) {
    Trace *t = trace_active;
    try {
        // The explanation takes its domain from its first lookup; with no lookup the domain stays
        // empty.
        for (const auto &child : node_->children) {
            if (child->step.kind != SPF_TRACE_LOOKUP) continue;
            node_->domain = child->domain;
            break;
        }
        node_->step.text_cut = trace_keep(node_->text, text, kTraceMaxText);
    } catch (...) {
        if (t != nullptr) t->stop();
    }
    if (t != nullptr) t->close(node_);
    node_ = nullptr;
}

}  // namespace varden

namespace {

// The downcast holds for traces taken from a response, which TraceQuery created as Trace objects.
varden::Trace *trace_of(SPF_trace_t *trace) { return static_cast<varden::Trace *>(trace); }

}  // namespace

extern "C" {

// Any non-zero value switches tracing on. TraceQuery reads the flag when it is constructed, so a
// change during a query has no effect on that query.
static SPF_errcode_t request_set_trace(SPF_request_t *sr, int on) {
    sr->trace = on != 0 ? 1 : 0;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_request_set_trace(SPF_request_t *sr, int on) {
    SPF_ASSERT_NOTNULL(sr);
    return varden::guard([&] { return request_set_trace(sr, on); });
}

// The response keeps ownership: the caller must not free the trace or use it after a later query
// has replaced it.
SPF_trace_t *SPF_response_get_trace(SPF_response_t *rp) {
    SPF_ASSERT_NOTNULL(rp);
    return varden::guard([&] { return rp->trace; });
}

int SPF_trace_step_count(SPF_trace_t *trace) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_of(trace)->step_count(); });
}

const SPF_trace_step_t *SPF_trace_get_step(SPF_trace_t *trace, int idx) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_of(trace)->step(idx); });
}

void SPF_trace_get_limits(SPF_trace_t *trace, SPF_trace_limits_t *out) {
    SPF_ASSERT_NOTNULL(trace);
    SPF_ASSERT_NOTNULL(out);
    // Copies the limits, so the caller's struct does not depend on the trace's lifetime.
    varden::guard([&] { *out = trace_of(trace)->limits; });
}

// Tells of missing steps or a failed collection; shortened texts and items are marked in their own
// steps instead.
int SPF_trace_steps_cut(SPF_trace_t *trace) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_of(trace)->cut_ ? 1 : 0; });
}

// The string belongs to the trace and must not be freed; null means that formatting failed.
const char *SPF_trace_text(SPF_trace_t *trace) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_of(trace)->text(); });
}

const char *SPF_trace_json(SPF_trace_t *trace) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_of(trace)->json(); });
}

}  // extern "C"
