/*
 * spf_handles: owning handles for the library's objects.
 *
 * What it does: unique_ptr types whose deleters are the library's own
 * release operations, so every path of a caller inside the project (the
 * library, the programs, the tests) frees what it took.
 * Owns: whatever a handle holds; release() hands it on (for example to
 * SPF_response_merge, which consumes its arguments).
 * Trust: nothing to trust. Limits: none.
 * Errors: none; an empty handle releases nothing.
 */
#ifndef VARDEN_LIB_DIAG_SPF_HANDLES_H
#define VARDEN_LIB_DIAG_SPF_HANDLES_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <stdlib.h>

#include <memory>

namespace varden {

// One deleter type per release operation; unique_ptr never calls it with
// NULL.
template <typename T, void (*Release)(T *)>
struct ReleaseWith {
    void operator()(T *p) const { Release(p); }
};

inline void release_text(char *p) { free(p); }

using ServerPtr = std::unique_ptr<SPF_server_t, ReleaseWith<SPF_server_t, SPF_server_free>>;
using RequestPtr = std::unique_ptr<SPF_request_t, ReleaseWith<SPF_request_t, SPF_request_free>>;
using ResponsePtr =
    std::unique_ptr<SPF_response_t, ReleaseWith<SPF_response_t, SPF_response_destroy>>;
using RecordPtr = std::unique_ptr<SPF_record_t, ReleaseWith<SPF_record_t, SPF_record_free>>;
using MacroPtr = std::unique_ptr<SPF_macro_t, ReleaseWith<SPF_macro_t, SPF_macro_free>>;
using RrPtr = std::unique_ptr<SPF_dns_rr_t, ReleaseWith<SPF_dns_rr_t, SPF_dns_rr_free>>;
using LayerPtr =
    std::unique_ptr<SPF_dns_server_t, ReleaseWith<SPF_dns_server_t, SPF_dns_free>>;
using TextPtr = std::unique_ptr<char, ReleaseWith<char, release_text>>;

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_HANDLES_H */
