// networks: see networks.h for the contract.
#include "networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vardenmilter {
namespace {

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A prefix length: decimal digits only, at most `max`.
bool read_prefix(std::string_view text, int max, int *prefix) {
    if (text.empty() || text.size() > 3) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > max) return false;
    *prefix = n;
    return true;
}

// Whether the first `prefix` bits of a and b agree.
bool same_prefix(const uint8_t *a, const uint8_t *b, int prefix) {
    int whole = prefix / 8;
    if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool host_bits_clear(const Address &a, int prefix) {
    int bits = a.family == AF_INET ? 32 : 128;
    for (int i = prefix; i < bits; ++i)
        if (a.bytes[i / 8] & (0x80 >> (i % 8))) return false;
    return true;
}

// One entry: ADDRESS, ADDRESS/LENGTH, or [IPV6]/LENGTH.
bool parse_entry(std::string_view entry, Address *network, int *prefix, std::string *error) {
    std::string_view addr = entry, length;
    bool has_length = false;
    size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        addr = entry.substr(0, slash);
        length = entry.substr(slash + 1);
        has_length = true;
    }
    bool bracketed = addr.size() >= 2 && addr.front() == '[' && addr.back() == ']';
    if (bracketed) addr = addr.substr(1, addr.size() - 2);
    std::string text(addr);
    Address a;
    if (text.find('\0') != std::string::npos) {
        *error = "a network holds a NUL byte";
        return false;
    }
    if (!bracketed && inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
        a.family = AF_INET6;
    } else {
        *error = "'" + std::string(entry) + "' is not a network (give 192.0.2.0/24 or 2001:db8::/32)";
        return false;
    }
    int max = a.family == AF_INET ? 32 : 128;
    int n = max;
    if (has_length && !read_prefix(length, max, &n)) {
        *error = "'" + std::string(entry) + "' has a bad prefix length (give 0 to " +
                 std::to_string(max) + ")";
        return false;
    }
    if (!host_bits_clear(a, n)) {
        *error = "'" + std::string(entry) + "' has address bits set beyond its prefix length";
        return false;
    }
    *network = a;
    *prefix = n;
    return true;
}

}  // namespace

Address address_of(const sockaddr *sa) {
    Address a;
    if (sa == nullptr) return a;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        a.family = AF_INET;
        std::memcpy(a.bytes, &in.sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            a.family = AF_INET;
            std::memcpy(a.bytes, in6.sin6_addr.s6_addr + 12, 4);
        } else {
            a.family = AF_INET6;
            std::memcpy(a.bytes, in6.sin6_addr.s6_addr, 16);
        }
    }
    return a;
}

std::string address_text(const Address &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family == AF_INET || address.family == AF_INET6)
        inet_ntop(address.family, address.bytes, text, sizeof text);
    return text;
}

bool NetworkList::parse(std::string_view text, std::string *error) {
    std::vector<Entry> entries;
    size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_separator(text[end])) ++end;
        Entry e;
        if (!parse_entry(text.substr(i, end - i), &e.network, &e.prefix, error)) return false;
        entries.push_back(e);
        i = end;
    }
    entries_ = std::move(entries);
    return true;
}

bool NetworkList::contains(const Address &address) const {
    for (const Entry &e : entries_)
        if (e.network.family == address.family &&
            same_prefix(e.network.bytes, address.bytes, e.prefix))
            return true;
    return false;
}

}  // namespace vardenmilter
