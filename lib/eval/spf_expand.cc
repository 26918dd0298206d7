/*
 * spf_expand: macro expansion, a run of compiled data elements back to text
 * for one request.
 *
 * What it does: writes string elements as they are and each macro variable
 * as the request's value after its transformers, in this order: delimiters
 * and reversal, right-hand labels, URL escaping. CIDR elements are skipped.
 * The server's mode rules choose the label handling (the library's, or
 * RFC 7208 7.3's split at the chosen delimiters only, also "," and "/"),
 * the bytes escaping keeps and its hex digits, and the %{p} value.
 * Owns: nothing beyond one working copy per variable. The output buffer
 * belongs to the caller, who may pass NULL and 0 and keeps (and frees) the
 * possibly moved buffer.
 * Trust: every value comes from strangers (sender, HELO name, DNS host
 * names) and may hold any bytes of any length; the data elements are read
 * through the shared bounds-checked walker.
 * Limits: the buffer is sized once from an estimate that leaves room for
 * escaping every byte (three output bytes per value byte); writes never
 * pass the buffer's end even if the estimate were wrong.
 * Errors: returned as codes (SPF_E_NO_MEMORY, SPF_E_INTERNAL,
 * SPF_E_BAD_VARIABLE, SPF_E_UNINITIALIZED); nothing is added to the
 * response. NULL required arguments go to the error channel.
 */
#include "eval/spf_eval.h"

#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_text_writer.h"
#include "diag/spf_mode_rules.h"
#include "record/spf_walk.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace varden {

// Written by hand: every concluded response prints the client twice, and
// the C library formats each octet through printf.
char *spf_ipv4_digits(struct in_addr addr, char *out) {
    unsigned char octets[4];
    memcpy(octets, &addr.s_addr, sizeof octets);
    char *p = out;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = octets[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = '.';
    }
    p[-1] = '\0';
    return out;
}

const char *spf_ipv4_text(struct in_addr addr, char (&buf)[kIpv6TextSize]) {
    return spf_ipv4_digits(addr, buf);
}

const char *spf_ipv6_text(const struct in6_addr &addr, char (&buf)[kIpv6TextSize]) {
    if (inet_ntop(AF_INET6, &addr, buf, sizeof buf) == nullptr)
        snprintf(buf, sizeof buf, "ip-error");
    return buf;
}

void spf_ipv6_nibbles(const struct in6_addr &addr, char (&buf)[kIpv6NibbleSize]) {
    static const char hex[] = "0123456789abcdef";
    char *p = buf;
    for (int i = 0; i < 16; ++i) {
        unsigned char byte = addr.s6_addr[i];
        *p++ = hex[byte >> 4];
        *p++ = '.';
        *p++ = hex[byte & 0x0f];
        *p++ = '.';
    }
    p[-1] = '\0';  // no dot after the last nibble
}

}  // namespace varden

namespace {

using varden::DataView;
using varden::DataWalker;
using varden::TextWriter;

constexpr size_t kEstimateExtra = 4;      // terminator and slack
constexpr size_t kVariableMinimum = 24;   // room every variable gets at least
constexpr size_t kEscapeFactor = 3;       // "%xx" for one byte
constexpr size_t kBufferGrowth = 64;      // added when the buffer is enlarged
constexpr size_t kTimeTextSize = 11;      // "%ld" of the time, ten digits

// The value of each variable, computed at most once per call so that the
// estimate and the writing agree (t may tick, p may need DNS).
class VariableValues {
  public:
    VariableValues(SPF_request_t *request, const varden::ModeRules &rules)
        : request_(request), rules_(rules) {}

    // The value of kind, or false when it has none for this request.
    bool get(int kind, std::string_view &out) {
        Slot &s = slots_[kind];
        if (!s.done) {
            s.done = true;
            s.present = compute(kind, s);
        }
        out = s.value;
        return s.present;
    }

  private:
    struct Slot {
        bool done = false;
        bool present = false;
        std::string_view value;
        char text[varden::kIpv6NibbleSize];
        std::string owned;  // a value made for this call (the rules' %{p})
    };

    static bool set(Slot &s, const char *v) {
        if (v == nullptr) return false;
        s.value = v;
        return true;
    }

    bool compute(int kind, Slot &s) {
        SPF_request_t *sr = request_;
        const int family = sr->client_family;
        switch (kind) {
            case SPF_VAR_L: return set(s, sr->sender_local_part);
            case SPF_VAR_S: return set(s, sr->sender);
            case SPF_VAR_O: return set(s, sr->sender_domain);
            case SPF_VAR_D: return set(s, sr->current_domain);
            case SPF_VAR_H: return set(s, sr->helo_domain);
            case SPF_VAR_R: return set(s, SPF_request_receiving_domain(sr));
            case SPF_VAR_P: return set(s, rules_.client_name(sr, s.owned));
            case SPF_VAR_T:
                snprintf(s.text, kTimeTextSize, "%ld", static_cast<long>(time(nullptr)));
                return set(s, s.text);
            case SPF_VAR_V:
                if (family == AF_INET) return set(s, "in-addr");
                if (family == AF_INET6) return set(s, "ip6");
                return false;
            case SPF_VAR_I:
            case SPF_VAR_C:
                return address(kind, s);
            default:
                return false;
        }
    }

    // i and c: dotted decimal for IPv4; for IPv6 the dotted nibbles (i)
    // or the standard text form (c).
    bool address(int kind, Slot &s) {
        SPF_request_t *sr = request_;
        if (sr->client_family == AF_INET) {
            static_assert(sizeof s.text >= varden::kIpv4TextSize, "room for a dotted address");
            return set(s, varden::spf_ipv4_digits(sr->client_ipv4, s.text));
        }
        if (sr->client_family != AF_INET6) return false;
        if (kind == SPF_VAR_I) {
            varden::spf_ipv6_nibbles(sr->client_ipv6, s.text);
            return set(s, s.text);
        }
        if (inet_ntop(AF_INET6, &sr->client_ipv6, s.text, sizeof s.text) == nullptr) return false;
        return set(s, s.text);
    }

    SPF_request_t *request_;
    const varden::ModeRules &rules_;
    Slot slots_[SPF_VAR_R + 1];
};

// The delimiter characters selected by a variable's flag bits.
bool is_delimiter(unsigned char c, unsigned flags) {
    switch (c) {
        case '.': return flags & SPF_VARF_DOT;
        case '-': return flags & SPF_VARF_DASH;
        case '+': return flags & SPF_VARF_PLUS;
        case '=': return flags & SPF_VARF_EQUALS;
        case '|': return flags & SPF_VARF_BAR;
        case '_': return flags & SPF_VARF_UNDERSCORE;
        default: return false;
    }
}

// RFC 7208 7.3: the value split into parts at the chosen delimiters
// (empty parts kept), reversed on "r", the right-hand keep_labels parts
// kept, joined with ".". Dots that are not chosen delimiters stay inside
// their part.
std::string rfc_transform(std::string_view value, unsigned flags, unsigned more,
                          unsigned keep_labels) {
    auto delimiter = [&](unsigned char c) {
        return is_delimiter(c, flags) || (c == ',' && (more & SPF_VARF2_COMMA)) ||
               (c == '/' && (more & SPF_VARF2_SLASH));
    };
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && !delimiter(static_cast<unsigned char>(value[i]))) continue;
        parts.push_back(value.substr(start, i - start));
        start = i + 1;
    }
    if (flags & SPF_VARF_REVERSE) std::reverse(parts.begin(), parts.end());
    size_t first = keep_labels > 0 && keep_labels < parts.size() ? parts.size() - keep_labels : 0;
    std::string out;
    out.reserve(value.size());
    for (size_t i = first; i < parts.size(); ++i) {
        if (i > first) out.push_back('.');
        out.append(parts[i]);
    }
    return out;
}

// Delimiters and reversal, then the right-hand labels; escaping is done by
// the writer. The result has the value's length before label keeping.
std::string transform(std::string_view value, unsigned flags, unsigned keep_labels) {
    std::string out;
    out.reserve(value.size());
    if (flags & SPF_VARF_REVERSE) {
        // Labels from the last to the first, empty ones included.
        size_t end = value.size();
        for (;;) {
            size_t start = end;
            while (start > 0 && !is_delimiter(static_cast<unsigned char>(value[start - 1]), flags))
                --start;
            out.append(value.substr(start, end - start));
            if (start == 0) break;
            out.push_back('.');
            end = start - 1;
        }
    } else {
        for (char c : value) out.push_back(is_delimiter(static_cast<unsigned char>(c), flags) ? '.' : c);
    }
    if (keep_labels > 0) {
        // Every "." counts here, also ones that were not delimiters.
        unsigned dots = 0;
        for (size_t i = out.size(); i > 0; --i) {
            if (out[i - 1] == '.' && ++dots == keep_labels) {
                out.erase(0, i);
                break;
            }
        }
    }
    return out;
}

// Writes s with every byte outside the rules' unreserved set as "%xx",
// in the rules' hex digits.
bool put_url_escaped(TextWriter &out, std::string_view s, const varden::ModeRules &rules) {
    const char *hex = rules.url_hex;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (rules.url_unreserved(c)) {
            if (!out.put(ch)) return false;
        } else {
            const char esc[3] = {'%', hex[c >> 4], hex[c & 0x0f]};
            if (!out.put(esc, sizeof esc)) return false;
        }
    }
    return true;
}

SPF_errcode_t expand(SPF_server_t *server, SPF_request_t *request, const SPF_data_t *data,
                     size_t data_len, char **bufp, size_t *buflenp) {
    const varden::ModeRules &rules = varden::mode_rules(server);
    VariableValues values(request, rules);
    DataView d;

    // 1. Size estimate.
    size_t estimate = kEstimateExtra;
    {
        DataWalker w(data, data_len);
        std::string_view v;
        while (w.next(d)) {
            if (d.kind == SPF_DATA_STRING) {
                estimate += d.length;
            } else if (d.is_var()) {
                size_t need = values.get(d.kind, v) ? v.size() * kEscapeFactor : 0;
                estimate += need > kVariableMinimum ? need : kVariableMinimum;
            }
        }
    }

    // 2. The buffer, enlarged when needed and zeroed in full.
    if (*bufp == nullptr || *buflenp < estimate) {
        size_t size = estimate + kBufferGrowth;
        char *grown = static_cast<char *>(realloc(*bufp, size));
        if (grown == nullptr) return SPF_E_NO_MEMORY;
        *bufp = grown;
        *buflenp = size;
    }
    memset(*bufp, 0, *buflenp);

    // 3. The text.
    TextWriter out(*bufp, *buflenp);
    DataWalker w(data, data_len);
    while (w.next(d)) {
        if (d.kind == SPF_DATA_CIDR) continue;
        if (d.kind == SPF_DATA_STRING) {
            if (!out.put(d.chars, d.length)) {
                SPF_error("Failed to allocate enough memory to expand string.");
                return SPF_E_INTERNAL;
            }
            continue;
        }
        if (!d.is_var()) return SPF_E_BAD_VARIABLE;
        std::string_view value;
        if (!values.get(d.kind, value)) return SPF_E_UNINITIALIZED;
        std::string t = rules.transform(value, d.flags(), d.elem->dv.unused, d.keep_labels());
        bool fits = (d.flags() & SPF_VARF_URL_ENCODE) ? put_url_escaped(out, t, rules)
                                                      : out.put(t.data(), t.size());
        if (!fits) return SPF_E_INTERNAL;
    }
    // A run that ends inside an element was not made by the compiler.
    if (!w.ok()) return SPF_E_INTERNAL;

    // The writer keeps the text terminated.
    return SPF_E_NONE;
}

}  // namespace

namespace varden {

std::string expand_transform(std::string_view value, unsigned flags, unsigned,
                             unsigned keep_labels) {
    return transform(value, flags, keep_labels);
}

std::string rfc_expand_transform(std::string_view value, unsigned flags, unsigned flags2,
                                 unsigned keep_labels) {
    return rfc_transform(value, flags, flags2, keep_labels);
}

}  // namespace varden

extern "C" {

SPF_errcode_t SPF_data_expand(SPF_server_t *spf_server, SPF_request_t *spf_request,
                              SPF_response_t *spf_response, const SPF_data_t *data,
                              size_t data_len, char **bufp, size_t *buflenp) {
    (void)spf_response;  // expansion adds no messages
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(data);
    SPF_ASSERT_NOTNULL(bufp);
    SPF_ASSERT_NOTNULL(buflenp);
    SPF_ASSERT_NOTNULL(spf_request);
    return varden::guard(
        [&] { return expand(spf_server, spf_request, data, data_len, bufp, buflenp); });
}

}  // extern "C"
