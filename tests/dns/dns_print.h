// Test helpers for DNS containers: one printed form of an answer, so that a
// single comparison shows the whole difference, and an owning pointer.
#ifndef VARDEN_TESTS_DNS_DNS_PRINT_H
#define VARDEN_TESTS_DNS_DNS_PRINT_H

#include <varden/spf_dns.h>

#include <arpa/inet.h>

#include <memory>

#include "diag/spf_handles.h"
#include <string>

namespace vt {

using varden::LayerPtr;
using varden::RrPtr;

// "herrno=0 [192.0.2.1] [mx.example.org]": the status and every item, in
// order; addresses in their text form, names and texts as they are.
inline std::string print_rr(const SPF_dns_rr_t *rr) {
    if (rr == nullptr) return "(null)";
    std::string out = "herrno=" + std::to_string(rr->herrno);
    for (int i = 0; i < rr->count; ++i) {
        char buf[INET6_ADDRSTRLEN] = "?";
        out += " [";
        if (rr->rr_type == SPF_DNS_RR_A)
            out += inet_ntop(AF_INET, rr->items[i], buf, sizeof buf);
        else if (rr->rr_type == SPF_DNS_RR_AAAA)
            out += inet_ntop(AF_INET6, rr->items[i], buf, sizeof buf);
        else
            out += static_cast<const char *>(rr->items[i]);
        out += "]";
    }
    return out;
}

}  // namespace vt

#endif
