/*
 * tool_lists: the lists the programs' options take, read one way for all
 * of them: RFC 7208 result names and client networks.
 *
 * What it does: splits a list into its items, reads result names (any
 * letter case) into results and keeps a set of them, reads addresses and
 * networks ("192.0.2.0/24", "::1",
 * "[2001:db8::]/32" where brackets are allowed) into address and prefix,
 * tells whether an address lies in a network, reads domain lists (a name,
 * or ".name" for every name below it) and matches names against them,
 * and reads bounded decimal
 * numbers. Each caller words its own messages from what these return.
 * Owns: nothing; results go to the caller's objects.
 * Trust: the texts come from the operator's command line or configuration
 * file and may hold any bytes, NUL included.
 * Limits: prefix lengths 0..32 and 0..128 of at most 3 digits; a number
 * of at most `max_digits` digits; a count within the range it is given,
 * read without overflow whatever its length.
 * Errors: false (or a NetworkFault) with the caller's objects unchanged
 * (read_network's exceptions are said there).
 */
#ifndef VARDEN_TOOLS_TOOL_LISTS_H
#define VARDEN_TOOLS_TOOL_LISTS_H

#include <varden/spf_response.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varden_tool {

// The items of `text`, split at every byte of `separators`; blanks (SP,
// TAB) around an item are dropped and empty items skipped.
std::vector<std::string_view> list_items(std::string_view text, std::string_view separators);

// The seven RFC 7208 results, in their order (pass ... permerror).
extern const SPF_result_t kRfc7208Results[7];

// Reads a list of RFC 7208 result names (any letter case) into *results,
// in the list's order; false with the first unknown item, as given, in
// *bad.
bool read_result_list(std::string_view text, std::string_view separators,
                      std::vector<SPF_result_t> *results, std::string *bad);

// The RFC 7208 result of that name (any letter case); SPF_RESULT_INVALID
// for any other text.
SPF_result_t result_named(std::string_view name);

// A set of RFC 7208 results, as the result options give them.
class ResultSet {
  public:
    bool contains(SPF_result_t result) const;
    void add(SPF_result_t result);  // SPF_RESULT_INVALID and unknown values are never members
    bool empty() const { return bits_ == 0; }
    // The names, comma-separated, in result order ("" for the empty set).
    std::string text() const;

  private:
    uint32_t bits_ = 0;
};

// Decimal digits only, 1 to `max_digits` of them, the value at most `max`.
bool read_decimal(std::string_view text, size_t max_digits, long max, long *value);

// A count as operators give it: decimal digits only, as many as they like
// (leading zeros too), the value within low..high (0 <= low <= high).
std::optional<int> read_count(std::string_view text, int low, int high);

// An IPv4 (AF_INET, 4 bytes used) or IPv6 (AF_INET6) network.
struct Network {
    int family = 0;
    uint8_t bytes[16] = {};
    int prefix = 0;
};

enum class NetworkFault {
    kNone,
    kNul,       // the address holds a NUL byte
    kAddress,   // no IPv4 or IPv6 address
    kPrefix,    // the length is not 0..32 (IPv4) or 0..128 (IPv6)
    kHostBits,  // address bits set beyond the prefix length
};

// Reads an IPv4 or IPv6 address alone (no brackets, no length) into
// *family (AF_INET, AF_INET6) and `bytes` (4 or 16 of them); false with
// both unchanged for any other text. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, how dual-stack sockets show IPv4 peers) is the IPv4
// address it maps: a client is one host whichever form names it.
bool read_address(std::string_view text, int *family, uint8_t bytes[16]);

// The text a client address is known by everywhere (checks, lists, logs,
// headers): an IPv4-mapped IPv6 address as its IPv4 address in dotted
// form; any other text as it is.
std::string address_text(std::string_view text);

// Reads ADDRESS or ADDRESS/LENGTH (no length: the host alone); with
// `brackets` also [IPV6] and [IPV6]/LENGTH. Fills *network for kNone, and
// for kHostBits with those bits cleared (192.0.2.1/24 as 192.0.2.0/24), so
// the caller chooses between refusing and tolerating them; for kPrefix
// sets only its family.
NetworkFault read_network(std::string_view text, bool brackets, Network *network);

// Whether the address (family and bytes as in Network) lies in `network`.
bool network_contains(const Network &network, int family, const uint8_t *bytes);

// A list of domain names: "example.org" is that name alone, ".example.org"
// every name below it (not example.org itself). Names are kept in lower
// case, without a final dot.
using DomainList = std::vector<std::string>;

// Whether `name` is a host name as DNS and a record text take it: labels of
// letters, digits, "-" and "_" (1 to 63 bytes each), separated by single
// dots, at most 253 bytes, an optional final dot.
bool is_domain_name(std::string_view name);

// Reads a list of names and ".suffixes" (any letter case) into *list;
// false with the first item that is no domain name, as given, in *bad.
bool read_domain_list(std::string_view text, std::string_view separators, DomainList *list,
                      std::string *bad);

// Whether `name` (any letter case, a final dot ignored) is in the list.
bool domain_in_list(std::string_view name, const DomainList &list);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_LISTS_H */
