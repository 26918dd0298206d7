/*
 * networks: the list of client networks vardenmilter leaves unchecked.
 *
 * What it does: reads a list of IPv4 and IPv6 networks ("127.0.0.0/8,
 * ::1/128, [2001:db8::]/32, 192.0.2.7") and tells whether a client
 * address lies in one of them.
 * Owns: its entries; nothing else.
 * Trust: the list comes from the operator; client addresses come from the
 * MTA and are only compared.
 * Limits: prefix lengths 0..32 and 0..128; an IPv4-mapped IPv6 client
 * (::ffff:a.b.c.d) is the IPv4 client a.b.c.d.
 * Errors: parse returns false with one sentence naming the bad entry.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_NETWORKS_H
#define VARDEN_TOOLS_VARDENMILTER_NETWORKS_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tool_lists.h"

namespace vardenmilter {

// A client address: family AF_INET (4 bytes used) or AF_INET6 (16 bytes).
struct Address {
    int family = 0;
    uint8_t bytes[16] = {};
};

// The address of a socket address from the MTA; family 0 when it is not
// an IPv4 or IPv6 address. An IPv4-mapped IPv6 address becomes IPv4.
Address address_of(const sockaddr *sa);

// The address in text form ("192.0.2.1", "2001:db8::1").
std::string address_text(const Address &address);

class NetworkList {
  public:
    // Replaces the list with the networks of `text`, separated by commas
    // and/or blanks; an empty text is the empty list. On error the list is
    // unchanged and *error holds why.
    bool parse(std::string_view text, std::string *error);
    bool contains(const Address &address) const;
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<varden_tool::Network> entries_;
};

// The networks left unchecked by default: loopback.
constexpr const char kLoopbackNetworks[] = "127.0.0.0/8, ::1/128";

}  // namespace vardenmilter

#endif
