/*
 * tool_handles: owning handles for the library objects the programs use.
 *
 * What it does: unique_ptr types whose deleters are the library's own
 * release functions, so every exit path of a program frees what it made.
 * Owns: whatever a handle holds; release() hands it on (for example to
 * SPF_response_merge, which consumes its arguments).
 * Trust: nothing to trust.
 * Limits: none.
 * Errors: none; a NULL handle releases nothing.
 */
#ifndef VARDEN_TOOLS_TOOL_HANDLES_H
#define VARDEN_TOOLS_TOOL_HANDLES_H

#include <stdlib.h>

#include <memory>

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

namespace varden_tool {

struct ServerFree {
    void operator()(SPF_server_t *p) const { SPF_server_free(p); }
};
struct RequestFree {
    void operator()(SPF_request_t *p) const { SPF_request_free(p); }
};
struct ResponseFree {
    void operator()(SPF_response_t *p) const { SPF_response_destroy(p); }
};
struct RecordFree {
    void operator()(SPF_record_t *p) const { SPF_record_free(p); }
};
struct RrFree {
    void operator()(SPF_dns_rr_t *p) const { SPF_dns_rr_free(p); }
};
struct TextFree {
    void operator()(char *p) const { free(p); }
};

using Server = std::unique_ptr<SPF_server_t, ServerFree>;
using Request = std::unique_ptr<SPF_request_t, RequestFree>;
using Response = std::unique_ptr<SPF_response_t, ResponseFree>;
using Record = std::unique_ptr<SPF_record_t, RecordFree>;
using Rr = std::unique_ptr<SPF_dns_rr_t, RrFree>;
using Text = std::unique_ptr<char, TextFree>;

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_HANDLES_H */
