/*
 * spf_dns_rr: the container of one lookup's results.
 *
 * What it does: creates, grows, copies and frees SPF_dns_rr_t.
 * Owns: a container owns its domain copy, the three slot arrays and every item
 * buffer in all `capacity` slots (also those beyond `count`). The source
 * layer is only named, never owned.
 * Trust: sizes and indexes come from the layers of this library; item
 * contents may be bytes from DNS answers and are copied by length only.
 * Limits: every item buffer holds at least kDnsMinItemSize bytes; slot
 * counts and sizes are checked against overflow before any allocation.
 * Also: the joining of TXT character-strings into one item.
 * Errors: out of memory gives NULL or SPF_E_NO_MEMORY and leaves the
 * container consistent; NULL required arguments go to the error channel.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_internal.h"
#include "diag/spf_cursor.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

using varden::kDnsMinItemSize;

namespace {

// Grows one slot array to `cap` entries, zeroing the new ones. On failure
// the array is left as it was.
template <typename T>
bool grow_slots(T **array, int old_cap, int cap) {
    if (static_cast<size_t>(cap) > SIZE_MAX / sizeof(T)) return false;
    void *grown = realloc(*array, static_cast<size_t>(cap) * sizeof(T));
    if (grown == nullptr) return false;
    *array = static_cast<T *>(grown);
    memset(*array + old_cap, 0, static_cast<size_t>(cap - old_cap) * sizeof(T));
    return true;
}

// Copies one item of src into slot i of dst by the container's type.
SPF_errcode_t copy_item(SPF_dns_rr_t *dst, const SPF_dns_rr_t *src, int i) {
    const void *item = src->items[i];
    size_t len;
    switch (src->rr_type) {
        case SPF_DNS_RR_A: len = 4; break;
        case SPF_DNS_RR_AAAA: len = 16; break;
        case SPF_DNS_RR_TXT:
            // Text keeps its length: it may hold NULs.
            return SPF_dns_rr_set_text(dst, i, static_cast<const char *>(item),
                                       SPF_dns_rr_text_length(src, i));
        case SPF_DNS_RR_PTR:
        case SPF_DNS_RR_MX: len = strlen(static_cast<const char *>(item)) + 1; break;
        default:
            // No layer of this library stores other types; copying the whole
            // buffer keeps count within capacity for whoever reads the copy.
            len = src->item_sizes[i];
            if (item == nullptr) return SPF_E_NONE;
            break;
    }
    SPF_errcode_t err = SPF_dns_rr_reserve(dst, i, len);
    if (err != SPF_E_NONE) return err;
    memcpy(dst->items[i], item, len);
    return SPF_E_NONE;
}

}  // namespace

extern "C" {

static SPF_dns_rr_t *dns_rr_new_for(SPF_dns_server_t *source, const char *domain, int rr_type,
                                    long ttl, int herrno) {
    auto *rr = static_cast<SPF_dns_rr_t *>(calloc(1, sizeof(SPF_dns_rr_t)));
    if (rr == nullptr) return nullptr;
    rr->source = source;
    if (domain != nullptr && domain[0] != '\0') {
        size_t size = strlen(domain) + 1;
        rr->domain = static_cast<char *>(malloc(size));
        if (rr->domain == nullptr) {
            free(rr);
            return nullptr;
        }
        memcpy(rr->domain, domain, size);
        rr->domain_size = size;
    }
    rr->rr_type = rr_type;
    rr->ttl = ttl;
    rr->herrno = herrno;
    return rr;
}

SPF_dns_rr_t *SPF_dns_rr_new_for(SPF_dns_server_t *source, const char *domain, int rr_type,
                                 long ttl, int herrno) {
    return varden::guard([&] { return dns_rr_new_for(source, domain, rr_type, ttl, herrno); });
}

static SPF_errcode_t dns_rr_reserve(SPF_dns_rr_t *spfrr, int idx, size_t len) {
    if (idx < 0) return SPF_E_NO_MEMORY;
    if (idx >= spfrr->capacity) {
        long long want = static_cast<long long>(spfrr->capacity) + idx + idx / 4 + 4;
        if (want > INT_MAX) return SPF_E_NO_MEMORY;
        int cap = static_cast<int>(want);
        if (!grow_slots(&spfrr->items, spfrr->capacity, cap)) return SPF_E_NO_MEMORY;
        if (!grow_slots(&spfrr->item_sizes, spfrr->capacity, cap)) return SPF_E_NO_MEMORY;
        // Lengths start zeroed, also for a container made without them.
        int lengths_from = spfrr->item_lengths != nullptr ? spfrr->capacity : 0;
        if (!grow_slots(&spfrr->item_lengths, lengths_from, cap)) return SPF_E_NO_MEMORY;
        spfrr->capacity = cap;
    }
    // Whoever fills the buffer now writes a NUL-terminated text unless it
    // records a length (SPF_dns_rr_set_text). A container put together
    // outside the library may have no lengths at all.
    if (spfrr->item_lengths != nullptr) spfrr->item_lengths[idx] = 0;
    if (len < kDnsMinItemSize) len = kDnsMinItemSize;
    if (spfrr->item_sizes[idx] >= len) return SPF_E_NONE;
    void *grown = realloc(spfrr->items[idx], len);
    if (grown == nullptr) return SPF_E_NO_MEMORY;
    spfrr->items[idx] = grown;
    spfrr->item_sizes[idx] = len;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_rr_reserve(SPF_dns_rr_t *spfrr, int idx, size_t len) {
    SPF_ASSERT_NOTNULL(spfrr);
    return varden::guard([&] { return dns_rr_reserve(spfrr, idx, len); });
}

static SPF_errcode_t dns_rr_set_text(SPF_dns_rr_t *spfrr, int idx, const char *text, size_t len) {
    if (len == SIZE_MAX) return SPF_E_NO_MEMORY;
    SPF_errcode_t err = dns_rr_reserve(spfrr, idx, len + 1);
    if (err != SPF_E_NONE) return err;
    char *item = static_cast<char *>(spfrr->items[idx]);
    if (len > 0) memcpy(item, text, len);
    item[len] = '\0';
    if (spfrr->item_lengths != nullptr) spfrr->item_lengths[idx] = len;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_rr_set_text(SPF_dns_rr_t *spfrr, int idx, const char *text, size_t len) {
    SPF_ASSERT_NOTNULL(spfrr);
    if (len > 0) SPF_ASSERT_NOTNULL(text);
    return varden::guard([&] { return dns_rr_set_text(spfrr, idx, text, len); });
}

static size_t dns_rr_text_length(const SPF_dns_rr_t *spfrr, int idx) {
    if (idx < 0 || idx >= spfrr->capacity || spfrr->items[idx] == nullptr) return 0;
    const char *item = static_cast<const char *>(spfrr->items[idx]);
    const size_t size = spfrr->item_sizes[idx];
    // A recorded length is believed only while the buffer holds it.
    const size_t recorded = spfrr->item_lengths != nullptr ? spfrr->item_lengths[idx] : 0;
    if (recorded > 0 && recorded < size) return recorded;
    return strnlen(item, size);
}

size_t SPF_dns_rr_text_length(const SPF_dns_rr_t *spfrr, int idx) {
    SPF_ASSERT_NOTNULL(spfrr);
    return varden::guard([&] { return dns_rr_text_length(spfrr, idx); });
}

static SPF_errcode_t dns_rr_dup(SPF_dns_rr_t **dstp, SPF_dns_rr_t *src) {
    SPF_dns_rr_t *dst =
        SPF_dns_rr_new_for(src->source, src->domain, src->rr_type, src->ttl, src->herrno);
    *dstp = dst;
    if (dst == nullptr) return SPF_E_NO_MEMORY;
    dst->expires = src->expires;
    dst->count = src->count;
    // From the last item down, so the first reservation sizes the arrays once.
    for (int i = src->count - 1; i >= 0; --i) {
        SPF_errcode_t err = copy_item(dst, src, i);
        if (err != SPF_E_NONE) return err;
    }
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_rr_dup(SPF_dns_rr_t **dstp, SPF_dns_rr_t *src) {
    SPF_ASSERT_NOTNULL(dstp);
    SPF_ASSERT_NOTNULL(src);
    return varden::guard([&] { return dns_rr_dup(dstp, src); });
}

static void dns_rr_free(SPF_dns_rr_t *spfrr) {
    free(spfrr->domain);
    if (spfrr->items != nullptr) {
        for (int i = 0; i < spfrr->capacity; ++i) free(spfrr->items[i]);
    }
    free(spfrr->items);
    free(spfrr->item_sizes);
    free(spfrr->item_lengths);
    free(spfrr);
}

void SPF_dns_rr_free(SPF_dns_rr_t *spfrr) {
    SPF_ASSERT_NOTNULL(spfrr);
    varden::guard([&] { dns_rr_free(spfrr); });
}

}  // extern "C"

namespace varden {

size_t dns_txt_join(const uint8_t *rdata, size_t rdlen, char *out) {
    size_t used = 0;
    if (rdlen > 1) {
        ByteCursor cur(rdata, rdlen);
        while (!cur.at_end()) {
            size_t n = cur.u8();
            if (n > cur.remaining()) n = cur.remaining();  // a lying length byte
            memcpy(out + used, cur.take(n), n);
            used += n;
        }
    }
    out[used] = '\0';
    return used;
}

}  // namespace varden
