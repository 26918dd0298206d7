/*
 * spf_trace_tree: the steps of a trace as a tree, shared by the collector
 * (spf_trace.cc) and the formatters (spf_trace_format.cc).
 *
 * What it does: one node per step, with the texts it keeps and its
 * children in order; the Trace that owns the tree, its mode and limits, the flat
 * list the C accessors read, and the two formatted texts.
 * Owns: every node and text; the trace is owned by a response.
 * Trust: texts are stranger bytes, bounded when stored.
 * Limits: those of spf_trace.h.
 * Errors: none here.
 */
#ifndef VARDEN_LIB_EVAL_SPF_TRACE_TREE_H
#define VARDEN_LIB_EVAL_SPF_TRACE_TREE_H

#include <varden/spf_trace.h>

#include "diag/spf_mode_rules.h"
#include "diag/spf_trace_base.h"
#include "dns/spf_dns_trace.h"

#include <memory>
#include <string>
#include <vector>

namespace varden {

struct TraceNode {
    SPF_trace_step_t step{};  // pointer fields are set when the trace is done
    std::string domain;
    std::string text;
    std::string why;
    std::vector<std::string> items;
    std::vector<const char *> item_ptrs;
    int mech_type = 0;  // TERM: SPF_mech_type_t
    TraceNode *parent = nullptr;
    std::vector<std::unique_ptr<TraceNode>> children;
};

class Trace final : public SPF_trace_struct, public DnsTraceSink {
  public:
    Trace() = default;

    // Collection (spf_trace.cc). Each returns NULL once the trace is cut.
    TraceNode *add(SPF_trace_kind_t kind);
    TraceNode *open(SPF_trace_kind_t kind);
    void close(TraceNode *node);
    void dns_answer(const char *domain, int rr_type, const SPF_dns_rr_t *rr, int64_t elapsed_ms,
                    bool from_cache) override;
    void finish(const SPF_request_t *sr, const SPF_response_t *rp);
    // Marks the trace cut after a failed allocation: nothing more is kept.
    void stop() { stopped_ = cut_ = true; }

    // Reading (after finish).
    int step_count() const { return static_cast<int>(flat_.size()); }
    const SPF_trace_step_t *step(int idx) const {
        if (idx < 0 || idx >= step_count()) return nullptr;
        return &flat_[static_cast<size_t>(idx)]->step;
    }
    const char *text();
    const char *json();

    TraceNode root;
    SPF_trace_limits_t limits{};
    std::string client;    // the client address as text
    const ModeRules *rules = &kDefaultRules;  // the server's mode
    int identity = 0;      // SPF_identity_t
    bool cut_ = false;

  private:
    void flatten(TraceNode *node, int level);

    std::vector<TraceNode *> open_;
    int steps_ = 1;
    bool stopped_ = false;
    std::vector<TraceNode *> flat_;
    std::string text_;
    std::string json_;
    bool have_text_ = false;
    bool have_json_ = false;
};

// The two formatters (spf_trace_format.cc); they may throw bad_alloc.
std::string trace_format_text(const Trace &trace);
std::string trace_format_json(const Trace &trace);
// The fullest JSON form of at most max bytes: the full one, else without
// the answers' items, else without the lookups, else the result alone.
// False (out empty) when not even that fits.
bool trace_format_json_within(const Trace &trace, size_t max, std::string &out);

// Appends the JSON string of n bytes of s, quotes included.
void trace_json_quote(std::string &out, const char *s, size_t n);

// The name of a result as the trace's mode spells it.
const char *trace_result_name(const Trace &trace, SPF_result_t result);

}  // namespace varden

#endif /* VARDEN_LIB_EVAL_SPF_TRACE_TREE_H */
