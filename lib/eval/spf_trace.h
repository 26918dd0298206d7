/*
 * spf_trace: the evaluation trace of one query, collected while it runs.
 *
 * What it does: a query of a request that asked for a trace opens a
 * TraceQuery; while it is open, the interpreter's hooks (TraceRecord,
 * TraceTerm, TraceExplanation) and the DNS dispatcher add steps to a tree
 * that the query hands to its response at the end (SPF_response_get_trace,
 * the accessors and formatters of spf_trace.h). Without a trace every hook
 * is one test of a thread-local pointer.
 * Owns: the tree while the query runs; then the response owns it.
 * Trust: record texts and DNS answers come from strangers; they are copied
 * bounded (kTraceMaxText bytes of a text, kTraceMaxItems items of an
 * answer) and escaped only by the formatters.
 * Limits: kTraceMaxSteps steps per trace (the checks' own limits keep real
 * traces far below it; past it steps are dropped and the trace says so).
 * Errors: collecting never changes the check: running out of memory while
 * collecting stops the collection and marks the trace cut.
 * Threads: one query on one thread; the trace is per thread while open.
 */
#ifndef VARDEN_LIB_EVAL_SPF_TRACE_H
#define VARDEN_LIB_EVAL_SPF_TRACE_H

#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_trace.h>

#include "record/spf_walk.h"

#include <stddef.h>

namespace varden {

constexpr size_t kTraceMaxText = 1024;  // bytes kept of a record, term or TXT text
constexpr size_t kTraceMaxName = 300;   // bytes kept of a domain name
constexpr int kTraceMaxItems = 12;      // items kept of one answer
constexpr int kTraceMaxSteps = 2000;    // steps of one trace

class Trace;
struct TraceNode;

// The trace of the query running on this thread, or NULL.
extern thread_local Trace *trace_active;

// One query's trace: opened before the query makes its response (rpp is
// where the query stores it), handed to that response when the query
// returns. Nothing happens unless the request asked for a trace.
class TraceQuery {
  public:
    TraceQuery(SPF_request_t *sr, SPF_response_t **rpp);
    ~TraceQuery();
    TraceQuery(const TraceQuery &) = delete;
    TraceQuery &operator=(const TraceQuery &) = delete;

  private:
    SPF_request_t *sr_;
    SPF_response_t **rpp_;
    Trace *trace_ = nullptr;
    Trace *saved_ = nullptr;
};

// One record's evaluation; end() notes its outcome and passes code on.
class TraceRecord {
  public:
    TraceRecord(SPF_record_t *record, const SPF_request_t *sr, int depth) {
        if (trace_active != nullptr) open(record, sr, depth);
    }
    ~TraceRecord() { close(nullptr); }
    TraceRecord(const TraceRecord &) = delete;
    TraceRecord &operator=(const TraceRecord &) = delete;
    SPF_errcode_t end(const SPF_response_t *rp, SPF_errcode_t code) {
        if (node_ != nullptr) close(rp);
        return code;
    }

  private:
    void open(SPF_record_t *record, const SPF_request_t *sr, int depth);
    void close(const SPF_response_t *rp);
    TraceNode *node_ = nullptr;
};

// One term of a record, from before its limit test to its outcome. A term
// left without end() (a limit or an error ended the record) is noted as
// having ended it, with the response's outcome.
class TraceTerm {
  public:
    TraceTerm(const MechView &m, const SPF_response_t *rp) : rp_(rp) {
        if (trace_active != nullptr) open(m);
    }
    ~TraceTerm() { end(SPF_TRACE_ENDED); }
    TraceTerm(const TraceTerm &) = delete;
    TraceTerm &operator=(const TraceTerm &) = delete;
    void end(SPF_trace_match_t how) {
        if (node_ != nullptr) close(how);
    }

  private:
    void open(const MechView &m);
    void close(SPF_trace_match_t how);
    const SPF_response_t *rp_;
    TraceNode *node_ = nullptr;
};

// The explanation of a fail, from its lookup to its text.
class TraceExplanation {
  public:
    TraceExplanation() {
        if (trace_active != nullptr) open();
    }
    ~TraceExplanation() { end(nullptr); }
    TraceExplanation(const TraceExplanation &) = delete;
    TraceExplanation &operator=(const TraceExplanation &) = delete;
    SPF_errcode_t end(const char *text, SPF_errcode_t code = SPF_E_NONE) {
        if (node_ != nullptr) close(text);
        return code;
    }

  private:
    void open();
    void close(const char *text);
    TraceNode *node_ = nullptr;
};

}  // namespace varden

#endif /* VARDEN_LIB_EVAL_SPF_TRACE_H */
