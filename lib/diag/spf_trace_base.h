/*
 * spf_trace_base: what the response knows of the trace it owns.
 *
 * What it does: gives the opaque SPF_trace_t a virtual destructor, so the
 * response (at the bottom of the library) frees a trace that the
 * evaluation layer built, without knowing what it holds.
 * Owns: nothing.
 * Trust: nothing from outside.
 * Limits: none. Errors: none.
 */
#ifndef VARDEN_LIB_DIAG_SPF_TRACE_BASE_H
#define VARDEN_LIB_DIAG_SPF_TRACE_BASE_H

struct SPF_trace_struct {
    SPF_trace_struct() = default;
    SPF_trace_struct(const SPF_trace_struct &) = delete;
    SPF_trace_struct &operator=(const SPF_trace_struct &) = delete;
    virtual ~SPF_trace_struct() = default;
};

#endif /* VARDEN_LIB_DIAG_SPF_TRACE_BASE_H */
