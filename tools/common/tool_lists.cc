/*
 * tool_lists: reading result lists and network lists of the programs'
 * options.
 *
 * What it does: see tool_lists.h.
 * Owns: nothing.
 * Trust: operator texts of any bytes; inet_pton only sees a NUL-free copy.
 * Limits: those of tool_lists.h.
 * Errors: returned, never fatal.
 */
#include "tool_lists.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace varden_tool {

// The order here is the order in which ResultSet::text writes its names. A result missing from
// this table can be neither named in a list nor added to a set.
const SPF_result_t kRfc7208Results[7] = {SPF_RESULT_PASS,    SPF_RESULT_FAIL, SPF_RESULT_SOFTFAIL,
                                         SPF_RESULT_NEUTRAL, SPF_RESULT_NONE, SPF_RESULT_ERROR,
                                         SPF_RESULT_UNKNOWN};

// The items are views into the text, which must outlive them. Empty and all-blank items vanish:
// "a, ,b" cut at "," gives "a" and "b".
std::vector<std::string_view> list_items(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> items;
    size_t i = 0;
    // The equal case gives a text ending in a separator one more, empty item, which is then
    // dropped; substr allows a start at the size.
    while (i <= text.size()) {
        size_t end = i;
        while (end < text.size() && separators.find(text[end]) == std::string_view::npos) ++end;
        std::string_view item = text.substr(i, end - i);
        size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        if (b != std::string_view::npos) items.push_back(item.substr(b, e - b + 1));
        i = end + 1;
    }
    return items;
}

namespace {

// Only the second argument is lowered, so the first must already be in lower case to match.
bool same_name(std::string_view name, std::string_view word) {
    if (name.size() != word.size()) return false;
    for (size_t k = 0; k < name.size(); ++k)
        if (name[k] != static_cast<char>(std::tolower(static_cast<unsigned char>(word[k]))))
            return false;
    return true;
}

}  // namespace

SPF_result_t result_named(std::string_view name) {
    for (SPF_result_t r : kRfc7208Results)
        if (same_name(SPF_result_rfc7208_name(r), name)) return r;
    return SPF_RESULT_INVALID;
}

// On a bad word *results stays unchanged and *bad holds the word as written. An empty text
// succeeds with an empty list, and duplicates are kept.
bool read_result_list(std::string_view text, std::string_view separators,
                      std::vector<SPF_result_t> *results, std::string *bad) {
    std::vector<SPF_result_t> out;
    for (std::string_view word : list_items(text, separators)) {
        SPF_result_t found = result_named(word);
        if (found == SPF_RESULT_INVALID) {
            *bad = std::string(word);
            return false;
        }
        out.push_back(found);
    }
    *results = std::move(out);
    return true;
}

bool ResultSet::contains(SPF_result_t result) const {
    auto r = static_cast<unsigned>(result);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined; a
    // negative result turns into a large unsigned number and fails it too.
    return r < 32 && (bits_ & (1u << r)) != 0;
}

// A result outside the table is ignored without a sign to the caller.
void ResultSet::add(SPF_result_t result) {
    for (SPF_result_t r : kRfc7208Results)
        if (r == result) bits_ |= 1u << static_cast<unsigned>(r);
}

std::string ResultSet::text() const {
    std::string out;
    for (SPF_result_t r : kRfc7208Results) {
        if (!contains(r)) continue;
        if (!out.empty()) out += ",";
        out += SPF_result_rfc7208_name(r);
    }
    return out;
}

// Leading zeros count towards max_digits, and a sign or blank is refused. The caller's max must
// leave room in a long for one more digit, since the test follows the multiplication. *value is
// set only on success.
bool read_decimal(std::string_view text, size_t max_digits, long max, long *value) {
    if (text.empty() || text.size() > max_digits) return false;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        if (n > max) return false;  // before it could grow past the range of long
    }
    *value = n;
    return true;
}

std::optional<int> read_count(std::string_view text, int low, int high) {
    long n = 0;
    // Passing the text's own size lifts the digit limit, so "0005" reads as 5; the bound by high
    // still stops growth.
    if (!read_decimal(text, text.size(), high, &n) || n < low) return std::nullopt;
    return static_cast<int>(n);
}

bool read_address(std::string_view text, int *family, uint8_t bytes[16]) {
    // inet_pton stops at the first NUL, so without this test an address followed by a NUL and
    // other bytes would pass.
    if (text.find('\0') != std::string_view::npos) return false;
    std::string address(text);
    uint8_t read[16] = {};
    int f = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), read) != 1) {
        if (inet_pton(AF_INET6, address.c_str(), read) != 1) return false;
        f = AF_INET6;
    }
    if (f == AF_INET6) {
        in6_addr a;
        std::memcpy(&a, read, sizeof a);
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            f = AF_INET;
            std::memmove(read, read + 12, 4);
        }
    }
    *family = f;
    // For IPv4 only the first four bytes of the caller's array are written.
    std::memcpy(bytes, read, f == AF_INET ? 4 : 16);
    return true;
}

std::string address_text(std::string_view text) {
    int family = 0;
    uint8_t bytes[16];
    // Anything but a mapped address comes back unchanged, invalid text included, so
    // set_client_address can pick the family by the colon and leave the refusal to the library's
    // parser.
    if (text.find(':') == std::string_view::npos || !read_address(text, &family, bytes) || family != AF_INET)
        return std::string(text);
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, bytes, dotted, sizeof dotted) == nullptr) return std::string(text);
    return dotted;
}

// kHostBits still fills *network, with the host bits cleared, so a caller may treat it as a
// warning or an error. After the other faults *network holds no usable network.
NetworkFault read_network(std::string_view text, bool brackets, Network *network) {
    std::string_view addr = text, length;
    bool has_length = false;
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        length = text.substr(slash + 1);
        has_length = true;
    }
    // The size test keeps a lone "[" or "]" from being cut to a negative length. Without the
    // brackets flag the brackets stay in the text and the address fails.
    bool bracketed = brackets && addr.size() >= 2 && addr.front() == '[' && addr.back() == ']';
    if (bracketed) addr = addr.substr(1, addr.size() - 2);
    // This must precede read_address, which would also refuse the NUL but leave it looking like an
    // ordinary bad address.
    if (addr.find('\0') != std::string_view::npos) return NetworkFault::kNul;
    Network n;
    if (bracketed) {
        // An IPv4 address in brackets is none: brackets are IPv6's.
        std::string address(addr);
        if (inet_pton(AF_INET6, address.c_str(), n.bytes) != 1) return NetworkFault::kAddress;
        n.family = AF_INET6;
    } else if (!read_address(addr, &n.family, n.bytes)) {
        return NetworkFault::kAddress;
    }
    // A network written in the mapped form is the IPv4 network it maps:
    // its length counts the 96 mapping bits too.
    const bool mapped = n.family == AF_INET && addr.find(':') != std::string_view::npos;
    int max = n.family == AF_INET ? 32 : 128;
    const int written_max = mapped ? 128 : max;
    // Without a length the network is the single address: 32 or 128 bits, and for a mapped one 128
    // - 96 = 32.
    long prefix = written_max;
    if (has_length && (!read_decimal(length, 3, written_max, &prefix) || (mapped && prefix < 96))) {
        network->family = mapped ? AF_INET6 : n.family;  // for the range a message names
        return NetworkFault::kPrefix;
    }
    if (mapped) prefix -= 96;
    n.prefix = static_cast<int>(prefix);
    bool host_bits = false;
    for (int bit = n.prefix; bit < max; ++bit) {
        auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        host_bits = host_bits || (n.bytes[bit / 8] & mask) != 0;
        n.bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
    *network = n;
    return host_bits ? NetworkFault::kHostBits : NetworkFault::kNone;
}

bool network_contains(const Network &network, int family, const uint8_t *bytes) {
    if (network.family != family) return false;
    // A prefix of 20 gives two whole bytes and four bits, compared under the mask 0xf0. A prefix
    // of 0 compares nothing and matches every address of the family.
    int whole = network.prefix / 8, rest = network.prefix % 8;
    if (std::memcmp(network.bytes, bytes, static_cast<size_t>(whole)) != 0) return false;
    // Returning here also keeps a /128 from reading a seventeenth byte.
    if (rest == 0) return true;
    auto mask = static_cast<uint8_t>(0xffu << (8 - rest));
    return (network.bytes[whole] & mask) == (bytes[whole] & mask);
}

namespace {

// Both list entries and looked-up names pass through this, so "Example.COM." and "example.com"
// compare equal. Only ASCII letters change, whatever the locale.
std::string lower_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_domain_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // The limit applies after the closing dot is gone, so a name written with it may have 254
    // characters.
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        // The label counts its characters from 1 to 63 and starts again at each dot; "a..b" fails
        // at the second dot.
        if (!ok || ++label > 63) return false;
    }
    // A zero here means a dot still ends the name, as in "a..", where only one was removed.
    return label != 0;
}

bool read_domain_list(std::string_view text, std::string_view separators, DomainList *list,
                      std::string *bad) {
    DomainList out;
    for (std::string_view item : list_items(text, separators)) {
        std::string_view name = item;
        bool suffix = !name.empty() && name.front() == '.';
        // The name is checked without its leading dot, so a lone "." is empty and refused rather
        // than becoming a suffix of everything.
        if (suffix) name.remove_prefix(1);
        if (!is_domain_name(name)) {
            *bad = std::string(item);
            return false;
        }
        out.push_back((suffix ? "." : "") + lower_name(name));
    }
    *list = std::move(out);
    return true;
}

// Entries must be non-empty and lower case without a closing dot, as read_domain_list makes them,
// because front() is read unchecked.
bool domain_in_list(std::string_view name, const DomainList &list) {
    const std::string n = lower_name(name);
    if (n.empty()) return false;
    for (const std::string &entry : list) {
        if (entry.front() == '.') {
            // The entry's dot takes part in the comparison: ".example.com" matches
            // "mail.example.com" but neither "badexample.com" nor "example.com" itself, which
            // needs an entry of its own.
            if (n.size() > entry.size() && n.compare(n.size() - entry.size(), entry.size(), entry) == 0)
                return true;
        } else if (n == entry) {
            return true;
        }
    }
    return false;
}

}  // namespace varden_tool
