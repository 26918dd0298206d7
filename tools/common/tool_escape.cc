// tool_escape: see tool_escape.h for the contract.
#include "tool_escape.h"

namespace varden_tool {
namespace {

const char kHex[] = "0123456789abcdef";

bool plain_text_byte(unsigned char u) { return u >= 0x20 && u < 0x7f && u != '\\'; }

// These three extra bytes are the ones read_log_fields or a reader would take for the structure of
// the line.
bool plain_value_byte(unsigned char u) {
    return plain_text_byte(u) && u != ' ' && u != '"' && u != '=';
}

// The predicate decides which bytes stay. With plain_value_byte "a b" becomes "a\x20b"; with
// plain_text_byte it stays as it is.
template <class Plain>
std::string escape(std::string_view text, Plain plain) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast a byte such as 0xe9 could be negative and index outside kHex; as
        // unsigned it gives the digits 14 and 9, "e9".
        auto u = static_cast<unsigned char>(c);
        if (plain(u)) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

// Upper-case digits are read too, though escape writes lower case only. -1 marks any other
// character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string log_escape(std::string_view text) { return escape(text, plain_text_byte); }

std::string log_field_value(std::string_view text) { return escape(text, plain_value_byte); }

bool log_unescape(std::string_view text, std::string *bytes) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto u = static_cast<unsigned char>(text[i]);
        if (u != '\\') {
            // A raw blank, quote or equals sign is accepted here, because log_escape leaves them.
            if (!plain_text_byte(u)) return false;
            out += text[i];
            continue;
        }
        // The length test comes first and guards the three reads after the backslash; a text cut
        // off as "\x4" fails here.
        if (text.size() - i < 4 || text[i + 1] != 'x') return false;
        int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
        if (high < 0 || low < 0) return false;
        // For "\x5c" this is 5 * 16 + 12 = 92, the backslash itself. The loop's own step then
        // passes the fourth character.
        out += static_cast<char>(high * 16 + low);
        i += 3;
    }
    *bytes = std::move(out);
    return true;
}

std::string log_fields(const std::vector<LogField> &fields) {
    std::string out;
    for (const LogField &f : fields) {
        if (!out.empty()) out += ' ';
        out += f.first;
        out += '=';
        out += log_field_value(f.second);
    }
    return out;
}

bool read_log_fields(std::string_view line, std::vector<LogField> *fields) {
    std::vector<LogField> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        std::string_view word = line.substr(i, end - i);
        // After the last word this lies one past the size, which ends the loop.
        i = end + 1;
        size_t eq = word.find('=');
        // In "prog: a=1 b=2" the word "prog:" is skipped, as no field has been read yet. Two
        // blanks in a row make an empty word, which is skipped there but fails the line after the
        // first field.
        if (eq == std::string_view::npos || eq == 0) {
            if (out.empty()) continue;  // words before the first field
            return false;
        }
        std::string value;
        if (!log_unescape(word.substr(eq + 1), &value)) return false;
        out.emplace_back(std::string(word.substr(0, eq)), std::move(value));
    }
    *fields = std::move(out);
    return true;
}

}  // namespace varden_tool
