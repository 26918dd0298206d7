// authres_match: see authres_match.h for the contract.
#include "authres_match.h"

#include <cstddef>

namespace vardenmilter {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045 token characters; bytes above 127 count as well, as an
// internationalised identifier is UTF-8.
bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;
    if (u <= 0x20 || u == 0x7f) return false;
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
        return false;
    default:
        return true;
    }
}

// Skips blanks, folding and (nested) comments from i; returns the index of
// the first byte after them, or the end when a comment never closes.
size_t skip_cfws(std::string_view v, size_t i) {
    while (i < v.size()) {
        if (is_blank(v[i])) {
            ++i;
        } else if (v[i] == '(') {
            int depth = 0;
            while (i < v.size()) {
                char c = v[i++];
                if (c == '\\') {
                    if (i < v.size()) ++i;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    break;
                }
            }
        } else {
            break;
        }
    }
    return i;
}

// Compares the quoted-string starting after its opening quote at i with
// `id`, undoing quoted-pairs; folding inside the quotes is dropped as
// unfolding would drop it.
bool quoted_equals(std::string_view v, size_t i, std::string_view id) {
    size_t matched = 0;
    while (i < v.size() && v[i] != '"') {
        char c = v[i++];
        if (c == '\r' || c == '\n') continue;
        if (c == '\\') {
            if (i >= v.size()) break;
            c = v[i++];
        }
        if (matched == id.size() || lower(c) != lower(id[matched])) return false;
        ++matched;
    }
    return matched == id.size();
}

}  // namespace

bool is_auth_results_field(std::string_view name) {
    return same_ignoring_case(name, "Authentication-Results");
}

bool claims_authserv_id(std::string_view value, std::string_view authserv_id) {
    if (authserv_id.empty()) return false;
    size_t i = skip_cfws(value, 0);
    if (i >= value.size()) return false;
    if (value[i] == '"') return quoted_equals(value, i + 1, authserv_id);
    size_t end = i;
    while (end < value.size() && is_token_char(value[end])) ++end;
    return end > i && same_ignoring_case(value.substr(i, end - i), authserv_id);
}

}  // namespace vardenmilter
