/*
 * spf_limits: every fixed limit of the library, named once.
 *
 * Each module's contract lists the limits it enforces; tests exercise each
 * at N and N+1.
 */
#ifndef VARDEN_LIB_DIAG_SPF_LIMITS_H
#define VARDEN_LIB_DIAG_SPF_LIMITS_H

#include <stddef.h>

namespace varden {

// Reporting.
constexpr size_t kLogMessageBuffer = 800;     // 799 characters and a NUL
constexpr size_t kLogLocationBuffer = 128;    // "file:line", 127 characters
constexpr size_t kResponseMessageBuffer = 4096;
constexpr size_t kResponsePositionChars = 12; // characters after " near '"
constexpr unsigned kResponseMaxMessages = 65535;

// Compiled record format.
constexpr int kMaxMechData = 511;        // data bytes of one mechanism
constexpr int kMaxModData = 511;         // data bytes of one modifier or macro
constexpr int kMaxMechBlock = 511;       // used bytes + 4 must stay within
constexpr int kMaxModBlock = 511;
// The RFC 7208 mode sets no limit on the terms of a record, so its blocks
// may grow as far as the 8-bit counts allow: 255 elements of 4 bytes.
constexpr int kMaxMechBlockRfc = 1020;
constexpr int kMaxModBlockRfc = 1020;
constexpr int kMaxModNameLength = 511;
constexpr int kMaxStringElement = 255;   // characters of one string element
constexpr int kMaxKeepLabels = 128;
constexpr int kMaxKeepLabelsStored = 255; // RFC 7208 mode: larger depths keep all
constexpr int kMaxIp4Prefix = 32;        // CIDR lengths, 1 to the maximum
constexpr int kMaxIp6Prefix = 128;

// Record compiler.
constexpr size_t kCompileStagingArea = 4096; // one element while it is built
constexpr size_t kMaxIp4Text = 15;       // "255.255.255.255"
constexpr size_t kMaxIp6Text = 45;       // longest IPv6 text form

// Record text (stringify): the buffer is sized from the compiled bytes.
constexpr size_t kStringifyPerByte = 4;  // output bytes per compiled byte
constexpr size_t kStringifyNeeded = 9;   // fixed part a buffer must have
constexpr size_t kStringifySlack = 73;   // fixed part of a new buffer

// Evaluation.
constexpr int kMaxDnsMechs = 10;         // DNS-using mechanisms per check
constexpr int kMaxMxNames = 5;           // MX names examined per mechanism
constexpr int kMaxPtrNames = 5;          // PTR names examined per mechanism
constexpr int kMaxRecursionDepth = 20;   // include/redirect nesting
// Evaluation in the RFC 7208 mode (sections 4.6.4, 4.3, 7.3).
constexpr int kRfcMaxDnsTerms = 10;      // DNS-using terms per check
constexpr int kRfcMaxMxNames = 10;       // MX names of one "mx"; more is permerror
constexpr int kRfcMaxPtrNames = 10;      // PTR names examined; the rest are ignored
constexpr int kRfcMaxVoidLookups = 2;    // terms whose lookup finds no record
constexpr size_t kRfcMaxDomainLength = 253;  // characters of a name, no trailing dot
constexpr size_t kRfcMaxLabelLength = 63;
// Bytes of a non-ASCII identity given to IDNA at most: more than the UTF-8
// form of a name whose A-labels fit 253 octets takes (about 4 bytes for
// each of at most some 230 characters), unless it is padded with
// characters UTS #46 maps away; a longer input is no valid name.
constexpr size_t kRfcMaxIdnaInput = 1024;

// Server, request and result texts.
constexpr size_t kHostNameBuffer = 255;        // receiving domain from gethostname
constexpr size_t kSmtpCommentBuffer = 321;     // explanation buffer of the SMTP comment
constexpr size_t kSmtpCommentMax = 320;        // characters kept of the SMTP comment
constexpr size_t kSmtpReasonLimit = 319;       // the reason suffix ends before this byte
constexpr size_t kHeaderCommentSlack = 80;     // header comment: the sentence's own words
constexpr size_t kReceivedHeaderBuffer = 480;  // "Received-SPF: " line, 479 characters
constexpr size_t kAuthResultsBuffer = 480;     // "Authentication-Results: " line, 479 characters

// DNS.
constexpr size_t kDnsMaxMessage = 65535;  // largest DNS message, read whole
constexpr size_t kDnsNameBuffer = 1025;   // presentation name + NUL
constexpr size_t kDnsMinItemSize = 4;     // every item buffer holds this much
constexpr int kDnsMaxCnameSteps = 8;      // CNAME chain the in-memory layer follows
// The longest name DNS can carry (a trailing dot not counted) and its
// longest label: a longer name is answered NO_RECOVERY without a lookup,
// as the system resolver answers names it cannot put in a query, and is
// never cached.
constexpr size_t kDnsMaxNameLength = 253;
constexpr size_t kDnsMaxLabelLength = 63;
constexpr int kDnsCacheBitsMin = 1;
constexpr int kDnsCacheBitsMax = 16;
// Cache entries: the default limit is this many per bucket of the cache
// bits, at most kDnsCacheTableMax; the table grows to one bucket per entry
// of the limit (a power of two), at most kDnsCacheTableMax as the hash has
// 16 bits.
constexpr int kDnsCacheEntriesPerBucket = 128;
constexpr int kDnsCacheTableMax = 1 << 16;
// Most entries one bucket holds: names chosen to share a hash (the hash
// reads a bounded prefix) must not make every lookup of their bucket walk
// a long chain under the one lock.
constexpr int kDnsCacheBucketMax = 16;
// Lifetime lanes of the eviction order: answers of one lifetime share one.
constexpr int kDnsCacheLanes = 8;
// Bytes the stored answers of one cache layer may take by default (nodes,
// containers, names and items counted); SPF_dns_cache_set_max_bytes
// changes it.
constexpr size_t kDnsCacheMaxBytes = size_t{64} << 20;

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_LIMITS_H */
