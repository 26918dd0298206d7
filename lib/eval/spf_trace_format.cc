/*
 * spf_trace_format: the two written forms of a trace.
 *
 * What it does: the indented plain-ASCII tree, one line per step, for a
 * postmaster to read; one line of JSON with the same steps nested, for
 * programs; and the JSON string quoting both the trace and the tools use.
 * Owns: nothing; the texts are returned as strings.
 * Trust: every text in the tree is a stranger's bytes. In the tree every
 * byte outside printable ASCII, '\' and '"' is written \xHH, \\ or \"; in
 * JSON every byte outside printable ASCII is \u00XX (its value as the code
 * point), '"' and '\' are escaped. Neither form can be broken by a text,
 * and a reader can get the bytes back.
 * Limits: a trace's own bounds keep both forms bounded.
 * Errors: running out of memory throws std::bad_alloc to the caller.
 */
#include "eval/spf_trace_tree.h"

#include <varden/spf_dns.h>
#include <varden/spf_log.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>

#include "diag/spf_internal.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace varden {

namespace {

// Turns a finished trace tree into text by walking it depth first and appending to one string.
// TextTree and JsonTree follow the same nodes: node() picks the wording by step kind and calls
// itself for the children, while client, identity, mode and limits come from the Trace and not
// from the step. Bytes of a step are escaped on the way out, by text_escape for the tree and
// trace_json_quote for JSON. The C entry points at the end return malloc'd copies, and the
// size-bound one tries leaner JSON forms until one fits.
constexpr char kHex[] = "0123456789abcdef";

// Tree: printable ASCII as it is, the rest as \xHH.
void text_escape(std::string &out, const std::string &s) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fail
    // the range test wrongly and index kHex below its start.
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Two digits are written even for small values, so a reader knows where the escape
            // ends: a newline (0x0a) gives \x0a, and the byte 0xc3 gives \xc3.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
}

// The surrounding quotes stay unambiguous because text_escape puts a backslash before any quote
// inside the text.
void text_quoted(std::string &out, const std::string &s) {
    out += '"';
    text_escape(out, s);
    out += '"';
}

// Writes the indented form. Lines are assembled from pieces, so a method may leave the line open
// for its caller to finish; lookup() does so, while term(), explanation() and node() end on a
// newline.
class TextTree {
  public:
    explicit TextTree(const Trace &t) : t_(t) {}

    // Good for one call per object, since the collected text is moved out at the end.
    std::string run() {
        node(t_.root, 0);
        if (t_.cut_) out_ += "(trace cut: the check made more steps than a trace keeps)\n";
        return std::move(out_);
    }

  private:
    void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

    // Writes name, type, answer and timing without indent or newline, because the same piece
    // follows "lookup ", "explanation -> " or a term's label, and a term may still add its verdict
    // to the line.
    void lookup(const TraceNode &n) {
        const SPF_trace_step_t &s = n.step;
        text_escape(out_, n.domain);
        if (s.text_cut) out_ += "...";
        out_ += ' ';
        out_ += SPF_dns_rr_type_name(s.rr_type);
        out_ += ' ';
        // A failed lookup shows its outcome word in place of answers; a successful one that kept
        // no items is told apart as "no records".
        if (s.herrno != SPF_DNS_NETDB_SUCCESS) {
            out_ += s.outcome;
        } else if (n.items.empty()) {
            out_ += "no records";
        } else {
            for (size_t i = 0; i < n.items.size(); ++i) {
                if (i > 0) out_ += ' ';
                // Items are separated by single spaces and TXT strings may hold spaces themselves,
                // so those are quoted to keep their borders visible.
                if (s.rr_type == SPF_DNS_RR_TXT)
                    text_quoted(out_, n.items[i]);
                else
                    text_escape(out_, n.items[i]);
            }
            // item_count is what the answer held and items_kept what the trace stored: 15 records
            // with 12 kept end in " ... (3 more)".
            if (s.item_count > s.items_kept)
                out_ += " ... (" + std::to_string(s.item_count - s.items_kept) + " more)";
            // When records were left out the "more" note has already said so; "(cut)" covers the
            // case where the counts agree and the cut flag is still set.
            if (s.items_cut && s.item_count == s.items_kept) out_ += " (cut)";
        }
        if (s.from_cache)
            out_ += " (cached)";
        else
            out_ += " (" + std::to_string(s.elapsed_ms) + " ms)";
    }

    // Builds what follows the colon of a term's line: "match -> " and the result, the result that
    // ended the record with its reason, or, for a term that did not match, the reason alone.
    std::string verdict(const TraceNode &n) {
        const SPF_trace_step_t &s = n.step;
        std::string v;
        if (s.match == SPF_TRACE_MATCHED) {
            v = std::string("match -> ") + trace_result_name(t_, s.result);
        } else if (s.match == SPF_TRACE_ENDED) {
            v = trace_result_name(t_, s.result);
            if (!n.why.empty()) v += ": " + n.why;
        } else {
            text_escape(v, n.why);
        }
        // Terms that count against the DNS limits also show the counters noted in the step, for
        // example " [DNS terms 3/10, void lookups 1/2]".
        if (dns_term(n.mech_type)) {
            v += " [DNS terms " + std::to_string(s.dns_terms) + "/" +
                 std::to_string(t_.limits.dns_terms);
            // A negative limit means that void lookups are not limited, so there is no pair to
            // show; the JSON form writes null for it.
            if (t_.limits.void_lookups >= 0)
                v += ", void lookups " + std::to_string(s.void_lookups) + "/" +
                     std::to_string(t_.limits.void_lookups);
            v += "]";
        }
        return v;
    }

    // Puts the verdict on the term's last lookup line where it can. A term with two lookups gives
    // two "label -> lookup" lines, the second ending in the verdict. If a nested record comes
    // last, as with an include, the verdict gets a line of its own below that record, with the
    // label repeated.
    void term(const TraceNode &n, int level) {
        std::string label;
        text_escape(label, n.text);
        if (n.step.text_cut) label += "...";
        if (n.step.names > 0)
            label += " (" + std::to_string(n.step.names) +
                     (n.step.names == 1 ? " name)" : " names)");
        bool pending = false;  // a lookup line waits for its end
        for (const auto &child : n.children) {
            // The newline is held back until another child turns up; writing it right after the
            // lookup would leave the verdict no line to join.
            if (pending) out_ += '\n';
            pending = false;
            if (child->step.kind == SPF_TRACE_LOOKUP) {
                indent(level);
                out_ += label + " -> ";
                lookup(*child);
                pending = true;
            } else {
                node(*child, level + 1);
            }
        }
        // Nothing is waiting when the term had no children or its last child was not a lookup, so
        // the label is written afresh.
        if (!pending) {
            indent(level);
            out_ += label;
        }
        out_ += ": " + verdict(n) + "\n";
    }

    // Lookups come first, one line apiece, then the resulting text; children of another kind are
    // skipped.
    void explanation(const TraceNode &n, int level) {
        for (const auto &child : n.children) {
            if (child->step.kind != SPF_TRACE_LOOKUP) continue;
            indent(level);
            out_ += "explanation -> ";
            lookup(*child);
            out_ += '\n';
        }
        indent(level);
        out_ += "explanation: ";
        text_quoted(out_, n.text);
        if (n.step.text_cut) out_ += "...";
        out_ += '\n';
    }

    // Terms, explanations, lookups and results finish their own output and return. Checks and
    // records write a heading and break out of the switch, so that the loop below prints their
    // children one level deeper.
    void node(const TraceNode &n, int level) {
        const SPF_trace_step_t &s = n.step;
        switch (s.kind) {
            case SPF_TRACE_TERM: term(n, level); return;
            case SPF_TRACE_EXPLANATION: explanation(n, level); return;
            case SPF_TRACE_LOOKUP:
                indent(level);
                out_ += "lookup ";
                lookup(n);
                out_ += '\n';
                return;
            case SPF_TRACE_CHECK:
                indent(level);
                out_ += "check ";
                // An empty domain is left out together with its space, which gives "check for ..."
                // with no gap.
                if (!n.domain.empty()) {
                    text_escape(out_, n.domain);
                    out_ += ' ';
                }
                out_ += "for " + t_.client + " (identity ";
                out_ += t_.identity == SPF_IDENTITY_HELO ? "helo" : "mailfrom";
                out_ += t_.rules->trace_note;
                out_ += ")\n";
                break;
            case SPF_TRACE_RECORD:
                indent(level);
                out_ += "record ";
                text_escape(out_, n.domain);
                out_ += ": ";
                text_quoted(out_, n.text);
                if (s.text_cut) out_ += "...";
                out_ += '\n';
                break;
            case SPF_TRACE_RESULT:
                indent(level);
                out_ += std::string("result ") + trace_result_name(t_, s.result) + " (" +
                        SPF_reason_name(s.reason) + ")";
                if (!n.text.empty()) {
                    out_ += ": ";
                    text_escape(out_, n.text);
                }
                out_ += '\n';
                return;
        }
        for (const auto &child : n.children) node(*child, level + 1);
    }

    const Trace &t_;
    std::string out_;
};

// JSON: one object per step, its children in "steps". A form below
// kFull leaves parts out (each form is whole JSON): the answers' items,
// then the lookups, then everything but the result.
class JsonTree {
  public:
    // The order is part of the logic: each form drops more than the one before, and node()
    // compares with >=, so a new form must go in at its rank.
    enum Form { kFull, kNoAnswers, kNoLookups, kResultOnly };
    JsonTree(const Trace &t, Form form) : t_(t), form_(form) {}

    std::string run() {
        node(t_.root);
        return std::move(out_);
    }

  private:
    // Starts with a comma, so it may be used only after an earlier member of the same object;
    // node() writes "kind" first for that reason. The name goes out unescaped and must be a plain
    // literal.
    void key(const char *k) {
        out_ += ",\"";
        out_ += k;
        out_ += "\":";
    }
    void str(const char *k, const std::string &v) {
        key(k);
        trace_json_quote(out_, v.data(), v.size());
    }
    // Tells programs that a value is absent by writing null where str() would give an empty
    // string.
    void str_or_null(const char *k, const std::string &v) {
        if (v.empty()) {
            key(k);
            out_ += "null";
        } else {
            str(k, v);
        }
    }
    void num(const char *k, long v) {
        key(k);
        out_ += std::to_string(v);
    }
    void boolean(const char *k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    // The four members shared by records and by terms that matched or ended; "error" is null when
    // the code is SPF_E_NONE, so the member is present either way.
    void outcome(const SPF_trace_step_t &s) {
        str("result", trace_result_name(t_, s.result));
        str("reason", SPF_reason_name(s.reason));
        num("errcode", s.errcode);
        key("error");
        if (s.errcode == SPF_E_NONE)
            out_ += "null";
        else
            trace_json_quote(out_, SPF_errcode_text(s.errcode), strlen(SPF_errcode_text(s.errcode)));
    }

    void node(const TraceNode &n) {
        const SPF_trace_step_t &s = n.step;
        // Indexed by the step's kind, so the words must stay in the order of the SPF_trace_kind_t
        // values.
        static const char *const kinds[] = {"check", "record", "term", "lookup", "explanation",
                                            "result"};
        out_ += "{\"kind\":\"";
        out_ += kinds[s.kind];
        out_ += '"';
        switch (s.kind) {
            case SPF_TRACE_CHECK:
                str("domain", n.domain);
                str("client", t_.client);
                str("identity", t_.identity == SPF_IDENTITY_HELO ? "helo" : "mailfrom");
                str("mode", t_.rules->name);
                key("limits");
                // Written by hand because key() would put a comma straight after the opening
                // brace.
                out_ += "{\"dns_terms\":" + std::to_string(t_.limits.dns_terms) +
                        ",\"void_lookups\":" +
                        (t_.limits.void_lookups < 0 ? std::string("null")
                                                    : std::to_string(t_.limits.void_lookups)) +
                        ",\"mx_names\":" + std::to_string(t_.limits.mx_names) +
                        ",\"ptr_names\":" + std::to_string(t_.limits.ptr_names) + "}";
                // Leaving out lookups removes steps and counts as a cut; kNoAnswers keeps the
                // steps and is reported by "answers_cut" in the lookups instead.
                boolean("steps_cut", t_.cut_ || form_ >= kNoLookups);
                str("form", form_ == kFull        ? "full"
                            : form_ == kNoAnswers ? "answers dropped"
                            : form_ == kNoLookups ? "lookups dropped"
                                                  : "result only");
                break;
            case SPF_TRACE_RECORD:
                str("domain", n.domain);
                str("record", n.text);
                boolean("cut", s.text_cut != 0);
                num("depth", s.depth);
                outcome(s);
                break;
            case SPF_TRACE_TERM:
                str("term", n.text);
                boolean("cut", s.text_cut != 0);
                str("outcome", s.match == SPF_TRACE_MATCHED   ? "match"
                               : s.match == SPF_TRACE_ENDED ? "ended"
                                                            : "no match");
                str_or_null("why", n.why);
                // A term that did not match decided nothing, so it carries no result, reason or
                // error members.
                if (s.match != SPF_TRACE_NO_MATCH) outcome(s);
                num("dns_terms", s.dns_terms);
                num("void_lookups", s.void_lookups);
                num("names", s.names);
                break;
            case SPF_TRACE_LOOKUP:
                str("name", n.domain);
                boolean("cut", s.text_cut != 0);
                str("type", SPF_dns_rr_type_name(s.rr_type));
                str("outcome", s.outcome);
                // The number of records in the answer, which can be larger than the length of
                // "answers" below.
                num("count", s.item_count);
                key("answers");
                out_ += '[';
                // The form is tested in the loop condition, so the leaner forms still write
                // "answers" as an empty array and the object keeps its shape.
                for (size_t i = 0; form_ == kFull && i < n.items.size(); ++i) {
                    if (i > 0) out_ += ',';
                    trace_json_quote(out_, n.items[i].data(), n.items[i].size());
                }
                out_ += ']';
                // True as well when this form dropped items that the trace holds; a lookup that
                // had none is not marked for that.
                boolean("answers_cut", s.items_cut != 0 || (form_ != kFull && !n.items.empty()));
                num("ms", s.elapsed_ms);
                boolean("cached", s.from_cache != 0);
                break;
            case SPF_TRACE_EXPLANATION:
                str_or_null("domain", n.domain);
                str("text", n.text);
                boolean("cut", s.text_cut != 0);
                break;
            case SPF_TRACE_RESULT:
                str("result", SPF_result_name(s.result));
                str("rfc7208_result", SPF_result_rfc7208_name(s.result));
                str("reason", SPF_reason_name(s.reason));
                num("errcode", s.errcode);
                str_or_null("error", n.text);
                break;
        }
        // The array is opened by the first child that is really written. A step whose children are
        // missing or all skipped has no "steps" member, and the commas stay right when skipped
        // children lie between others.
        bool any = false;
        for (const auto &child : n.children) {
            const int kind = child->step.kind;
            if (form_ >= kNoLookups && kind == SPF_TRACE_LOOKUP) continue;
            // Skipping a child drops its whole subtree. The root is written before this test
            // applies, so the smallest form is the check object with its result steps inside.
            if (form_ == kResultOnly && kind != SPF_TRACE_RESULT) continue;
            out_ += any ? "," : ",\"steps\":[";
            any = true;
            node(*child);
        }
        if (any) out_ += ']';
        out_ += '}';
    }

    const Trace &t_;
    const Form form_;
    std::string out_;
};

}  // namespace

void trace_json_quote(std::string &out, const char *s, size_t n) {
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    out += '"';
}

std::string trace_format_text(const Trace &trace) { return TextTree(trace).run(); }

std::string trace_format_json(const Trace &trace) { return JsonTree(trace, JsonTree::kFull).run(); }

// With sizes of 9000, 5000 and 3000 bytes for the first three forms and a max of 4096, the third
// is returned. The size counts the JSON bytes without a terminating zero.
bool trace_format_json_within(const Trace &trace, size_t max, std::string &out) {
    for (JsonTree::Form form : {JsonTree::kFull, JsonTree::kNoAnswers, JsonTree::kNoLookups,
                                JsonTree::kResultOnly}) {
        // A form is built in full before it is measured, so max bounds the result and not the
        // memory used on the way.
        out = JsonTree(trace, form).run();
        if (out.size() <= max) return true;
    }
    out.clear();
    return false;
}

}  // namespace varden

extern "C" {

// Returns malloc'd memory that the caller releases with free(), or NULL when the allocation fails.
static char *json_quote(const char *text, size_t len) {
    std::string out;
    varden::trace_json_quote(out, text, len);
    char *copy = static_cast<char *>(malloc(out.size() + 1));
    if (copy == nullptr) return nullptr;
    // One byte more than the size takes the terminating zero along; the quoted text itself holds
    // no zero bytes, so C string functions see all of it.
    memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

// NULL can mean that not even the smallest form fits in max or that strdup ran out of memory; the
// caller can't tell which.
static char *trace_json_within(SPF_trace_t *trace, size_t max) {
    std::string out;
    if (!varden::trace_format_json_within(*static_cast<varden::Trace *>(trace), max, out))
        return nullptr;
    return strdup(out.c_str());
}

// The formatters may throw, so the work runs inside guard, as in SPF_json_quote. The handle must
// be a varden::Trace, because the helper casts it down without a check.
char *SPF_trace_json_within(SPF_trace_t *trace, size_t max) {
    SPF_ASSERT_NOTNULL(trace);
    return varden::guard([&] { return trace_json_within(trace, max); });
}

// len decides how much is read, so text needs no terminating zero; it must not be NULL, even for a
// length of 0.
char *SPF_json_quote(const char *text, size_t len) {
    SPF_ASSERT_NOTNULL(text);
    return varden::guard([&] { return json_quote(text, len); });
}

}  // extern "C"
