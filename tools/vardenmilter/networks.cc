// networks: see networks.h for the contract.
#include "networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace vardenmilter {
namespace {

// One entry: ADDRESS, ADDRESS/LENGTH, or [IPV6]/LENGTH.
bool parse_entry(std::string_view entry, varden_tool::Network *network, std::string *error) {
    // Read into a local first, so *network changes only when the entry is good.
    varden_tool::Network n;
    switch (varden_tool::read_network(entry, true, &n)) {
    case varden_tool::NetworkFault::kNone:
        *network = n;
        return true;
    case varden_tool::NetworkFault::kNul:
        *error = "a network holds a NUL byte";
        return false;
    case varden_tool::NetworkFault::kAddress:
        *error = "'" + std::string(entry) + "' is not a network (give 192.0.2.0/24 or 2001:db8::/32)";
        return false;
    // The upper limit shown follows the family read_network left in n: 32 for IPv4, otherwise 128.
    case varden_tool::NetworkFault::kPrefix:
        *error = "'" + std::string(entry) + "' has a bad prefix length (give 0 to " +
                 std::to_string(n.family == AF_INET ? 32 : 128) + ")";
        return false;
    case varden_tool::NetworkFault::kHostBits:
        break;
    }
    *error = "'" + std::string(entry) + "' has address bits set beyond its prefix length";
    return false;
}

}  // namespace

// A null pointer or a family other than IPv4 and IPv6 gives the default Address, which on_connect
// recognises by family 0.
Address address_of(const sockaddr *sa) {
    Address a;
    if (sa == nullptr) return a;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        // Copied rather than cast, so the alignment of the caller's sockaddr does not matter.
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
    // INET6_ADDRSTRLEN has room for the longest address of either family; without a known family
    // the text stays empty.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family == AF_INET || address.family == AF_INET6)
        inet_ntop(address.family, address.bytes, text, sizeof text);
    return text;
}

// Replaces the whole list, and only once each item has parsed; the first bad one leaves entries_
// as it was and its message in *error.
bool NetworkList::parse(std::string_view text, std::string *error) {
    std::vector<varden_tool::Network> entries;
    for (std::string_view item : varden_tool::list_items(text, ", \t")) {
        varden_tool::Network e;
        if (!parse_entry(item, &e, error)) return false;
        entries.push_back(e);
    }
    entries_ = std::move(entries);
    return true;
}

// One matching entry is enough, so order and overlaps do not matter, and an empty list contains no
// address.
bool NetworkList::contains(const Address &address) const {
    for (const varden_tool::Network &e : entries_)
        if (varden_tool::network_contains(e, address.family, address.bytes)) return true;
    return false;
}

}  // namespace vardenmilter
