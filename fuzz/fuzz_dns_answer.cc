/*
 * fuzz_dns_answer: the resolver layer's answer parser on any DNS message.
 *
 * What it does: the first input byte picks the debug level (0, 1 or 2, the
 * last printing the full dump of every record) and whether answer TTLs are
 * kept (the RFC 7208 mode's rule); the rest is handed to the
 * parser as the answer to a question of each type the layer stores (A,
 * AAAA, MX, PTR, TXT) and of two it does not (NS, ANY). Every container
 * must be well formed: the type asked for, a status the parser may give,
 * every counted item present, at least 4 bytes, 4 or 16 bytes of address
 * for A and AAAA, a NUL-terminated text within its buffer for names and
 * TXT; a TTL of 0, or one a 32-bit TTL field can give when TTLs are kept.
 * The container is then copied and both are freed. The message is also
 * read as a negative answer left in a resolver's buffer
 * (dns_negative_ttl), whose TTL must be one a 32-bit field can give.
 * Owns: the containers of one input.
 * Trust: the message is any bytes: lying counts, compression loops,
 * records that run past the end.
 * Limits: those of the parser (kDnsMaxMessage, kDnsNameBuffer).
 * Errors: a broken property aborts.
 */
#include <varden/spf_dns.h>

#include "diag/spf_limits.h"
#include "dns/spf_dns_internal.h"
#include "fuzz_support.h"

#include <string.h>

namespace {

// Checks one container made for `type`.
void check_container(const SPF_dns_rr_t *rr, int type, size_t message_size, bool keep_ttl) {
    FUZZ_CHECK(rr->rr_type == type, "type %d asked, %d in the container", type, rr->rr_type);
    FUZZ_CHECK(rr->herrno == SPF_DNS_NETDB_SUCCESS || rr->herrno == SPF_DNS_NO_DATA,
               "herrno %d", rr->herrno);
    FUZZ_CHECK(rr->count >= 0 && rr->count <= rr->capacity, "count %d, capacity %d", rr->count,
               rr->capacity);
    FUZZ_CHECK(rr->count == 0 || rr->herrno == SPF_DNS_NETDB_SUCCESS, "items with herrno %d",
               rr->herrno);
    if (keep_ttl)
        FUZZ_CHECK(rr->ttl >= 0 && rr->ttl <= 0xFFFFFFFFL, "ttl %ld kept", rr->ttl);
    else
        FUZZ_CHECK(rr->ttl == 0, "ttl %ld from the resolver layer", rr->ttl);
    bool stored = type == SPF_DNS_RR_A || type == SPF_DNS_RR_AAAA || type == SPF_DNS_RR_MX ||
                  type == SPF_DNS_RR_PTR || type == SPF_DNS_RR_TXT;
    FUZZ_CHECK(stored || rr->count == 0, "%d items of unstored type %d", rr->count, type);
    for (int i = 0; i < rr->count; i++) {
        const char *item = static_cast<const char *>(rr->items[i]);
        size_t size = rr->item_sizes[i];
        FUZZ_CHECK(item != nullptr && size >= varden::kDnsMinItemSize, "item %d: %zu bytes", i, size);
        if (type == SPF_DNS_RR_AAAA) FUZZ_CHECK(size >= 16, "AAAA item of %zu bytes", size);
        if (type == SPF_DNS_RR_A || type == SPF_DNS_RR_AAAA) continue;
        const void *nul = memchr(item, '\0', size);
        FUZZ_CHECK(nul != nullptr, "item %d of type %d not terminated", i, type);
        size_t len = static_cast<size_t>(static_cast<const char *>(nul) - item);
        if (type == SPF_DNS_RR_TXT)
            FUZZ_CHECK(len < message_size, "TXT of %zu bytes from %zu", len, message_size);
        else
            FUZZ_CHECK(len < varden::kDnsNameBuffer, "name of %zu bytes", len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (fuzz::quiet_logs(), true);
    (void)once;
    if (size == 0) return 0;
    int debug = data[0] % 3;
    const bool keep_ttl = (data[0] / 3) % 2 == 1;
    const uint8_t *message = data + 1;
    size_t length = size - 1;
    static const int kTypes[] = {SPF_DNS_RR_A,   SPF_DNS_RR_AAAA, SPF_DNS_RR_MX, SPF_DNS_RR_PTR,
                                 SPF_DNS_RR_TXT, SPF_DNS_RR_NS,   SPF_DNS_RR_ANY};
    for (int type : kTypes) {
        SPF_dns_rr_t *rr =
            varden::dns_parse_answer(nullptr, "fuzz.example", type, message, length, debug, keep_ttl);
        FUZZ_CHECK(rr != nullptr, "no container for type %d", type);
        check_container(rr, type, length, keep_ttl);
        SPF_dns_rr_t *copy = nullptr;
        FUZZ_CHECK(SPF_dns_rr_dup(&copy, rr) == SPF_E_NONE && copy != nullptr, "copy failed");
        FUZZ_CHECK(copy->count == rr->count && copy->herrno == rr->herrno, "copy differs");
        check_container(copy, type, length, keep_ttl);
        SPF_dns_rr_free(copy);
        SPF_dns_rr_free(rr);
    }
    const long negative = varden::dns_negative_ttl(message, length);
    FUZZ_CHECK(negative >= 0 && negative <= 0xFFFFFFFFL, "negative ttl %ld", negative);
    return 0;
}
