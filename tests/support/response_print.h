// The one printed form of a response, for the tests of every area: a whole
// outcome in one line, so a single comparison shows the whole difference.
// The mode the response was reached in chooses the result names: the
// library's own ("error (temporary)") or RFC 7208's ("temperror"). Fields
// are read as the ints they are stored in, so out-of-range values print as
// the name functions print them. Pure functions of their arguments; the
// caller owns the response.
#ifndef VARDEN_TESTS_SUPPORT_RESPONSE_PRINT_H
#define VARDEN_TESTS_SUPPORT_RESPONSE_PRINT_H

#include <varden/spf_response.h>

#include <string>

namespace vt {

inline const char *or_null(const char *s) { return s == nullptr ? "(null)" : s; }

// Whose result names a printed outcome uses.
enum class Mode { kLibrary, kRfc7208 };

inline Mode mode_of(bool rfc7208) { return rfc7208 ? Mode::kRfc7208 : Mode::kLibrary; }

// How much of a response print_response shows.
enum class Shown { kOutcome, kAll };

// "result=fail reason=mechanism err=0".
inline std::string print_outcome(int result, int reason, int err, Mode mode = Mode::kLibrary) {
    const SPF_result_t r = static_cast<SPF_result_t>(result);
    return std::string("result=") +
           (mode == Mode::kRfc7208 ? SPF_result_rfc7208_name(r) : SPF_result_name(r)) +
           " reason=" + SPF_reason_name(static_cast<SPF_reason_t>(reason)) +
           " err=" + std::to_string(err);
}

// The outcome, then with kAll " errors=0 header=\"...\" smtp=\"...\"".
inline std::string print_response(const SPF_response_t *rp, Shown shown = Shown::kAll,
                                  Mode mode = Mode::kLibrary) {
    if (rp == nullptr) return "(no response)";
    std::string out = print_outcome(rp->result, rp->reason, rp->errcode, mode);
    if (shown == Shown::kOutcome) return out;
    out += " errors=" + std::to_string(rp->error_count);
    out += std::string(" header=\"") + or_null(rp->header_comment) + "\"";
    out += std::string(" smtp=\"") + or_null(rp->smtp_comment) + "\"";
    return out;
}

}  // namespace vt

#endif
