/*
 * spf_dns_zone: a DNS layer that answers from a table held in memory.
 *
 * What it does: keeps typed records and forced outcomes per name, loaded
 * from zone-file text (the format the loopback test DNS server reads) or
 * added one by one, and answers lookups from them the way the resolver
 * layer would store a real answer: records of the type asked for, CNAME
 * chains followed, HOST_NOT_FOUND for unknown names (handed to the layer
 * below when there is one), NO_DATA for names without records of the type.
 * It counts the lookups it answers, per name and type, and notes the
 * names asked ahead of it (it answers at once, so asking ahead changes
 * nothing but the note; a quiet answer for such a name counts no lookup).
 * Owns: its table and counters (layer_data); containers it returns belong
 * to the caller. Not owned: the layer below.
 * Trust: zone text comes from the program's own files, but is parsed with
 * explicit checks; a bad line is a syntax error with its number, never a
 * crash. Names asked for may come from strangers: each is read as the
 * resolver reads a query name ("\X" and "\DDD" escapes), a zone owner as
 * the octets written (bare, or quoted with the string escapes), so both
 * match what the wire carries.
 * Limits: kDnsMaxCnameSteps CNAME steps; character-strings of at most 255
 * bytes; kDnsNameBuffer for names.
 * Errors: bad zone data gives SPF_E_SYNTAX, an unreadable file
 * SPF_E_NOT_CONFIGURED, memory exhaustion SPF_E_NO_MEMORY or NULL.
 * Threads: lookups may run in many threads at once (the table is read
 * only, the counters and the notes of names asked ahead have a lock);
 * adding data must happen before that.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_internal.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using varden::kDnsMaxCnameSteps;

// One record of a name.
struct ZoneRecord {
    int type = 0;
    long ttl = 0;
    // A/AAAA: the address bytes; MX, PTR, CNAME, NS: the host name;
    // TXT: the joined text. Empty with !storable for data this layer
    // cannot hand out (other types, generic data of the wrong size).
    std::string payload;
    bool storable = true;
    int extra_for = 0;  // non-zero: only rides along in answers of this type
};

struct ZoneName {
    std::vector<ZoneRecord> records;
    std::map<int, int> outcomes;  // rr type (ANY for all) -> herrno
};

struct ZoneData {
    std::map<std::string, ZoneName> names;
    mutable std::mutex count_lock;
    std::map<std::pair<std::string, int>, long> counts;
    long total = 0;
    std::map<std::pair<std::string, int>, long> ahead;  // names asked ahead
};

SPF_dns_rr_t *zone_lookup_entry(SPF_dns_server_t *layer, const char *domain, int type,
                                int should_cache);

// The layer's table, or NULL when the layer is not an in-memory layer.
ZoneData *zone_data(SPF_dns_server_t *layer) {
    return layer->lookup == zone_lookup_entry ? static_cast<ZoneData *>(layer->layer_data) : nullptr;
}

// Table key of a name given as its octets (zone file owners): lower case,
// without the trailing dot.
std::string zone_octets_key(std::string k) {
    if (!k.empty() && k.back() == '.') k.pop_back();
    for (char &c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return k;
}

// Table key of a name asked for: its text read as the resolver reads it
// for the wire ("\X" and "\DDD" are the octet they escape), so both
// readers of a zone answer the same names.
std::string zone_key(const char *name) {
    std::string octets;
    for (const char *p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            if (isdigit(static_cast<unsigned char>(p[1])) && isdigit(static_cast<unsigned char>(p[2])) &&
                isdigit(static_cast<unsigned char>(p[3]))) {
                octets += static_cast<char>((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0'));
                p += 3;
            } else {
                octets += *++p;
            }
            continue;
        }
        octets += *p;
    }
    return zone_octets_key(std::move(octets));
}

// ---- Zone text --------------------------------------------------------

struct Token {
    std::string text;
    bool quoted = false;
};

// Splits one line into words and quoted strings; '#' at the start of a
// word begins a comment. Quoted strings know \" \\ and \DDD escapes.
bool zone_tokens(const std::string &line, std::vector<Token> &out) {
    size_t i = 0, n = line.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (isspace(c)) {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token t;
        if (c == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    t.text += d;
                    continue;
                }
                if (i >= n) return false;
                if (isdigit(static_cast<unsigned char>(line[i]))) {
                    if (n - i < 3 || !isdigit(static_cast<unsigned char>(line[i + 1])) ||
                        !isdigit(static_cast<unsigned char>(line[i + 2])))
                        return false;
                    int v = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
                    if (v > 255) return false;
                    t.text += static_cast<char>(v);
                    i += 3;
                } else {
                    t.text += line[i++];
                }
            }
            if (!closed) return false;
        } else {
            while (i < n && !isspace(static_cast<unsigned char>(line[i]))) t.text += line[i++];
        }
        out.push_back(std::move(t));
    }
    return true;
}

bool all_digits(const std::string &s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Type names the zone format knows; TYPEnnn for any other number.
int zone_type(const std::string &word) {
    static const std::pair<const char *, int> names[] = {
        {"A", SPF_DNS_RR_A},     {"NS", SPF_DNS_RR_NS},   {"CNAME", SPF_DNS_RR_CNAME},
        {"PTR", SPF_DNS_RR_PTR}, {"MX", SPF_DNS_RR_MX},   {"TXT", SPF_DNS_RR_TXT},
        {"AAAA", SPF_DNS_RR_AAAA}, {"SPF", 99},           {"ANY", SPF_DNS_RR_ANY},
    };
    for (const auto &n : names)
        if (strcasecmp(word.c_str(), n.first) == 0) return n.second;
    if (word.size() > 4 && strncasecmp(word.c_str(), "TYPE", 4) == 0 && all_digits(word.substr(4))) {
        long v = strtol(word.c_str() + 4, nullptr, 10);
        if (v >= 1 && v <= 65535) return static_cast<int>(v);
    }
    return 0;
}

// Outcome words and the herrno the system resolver reports for the server
// answer each one stands for (it tries the next server after a refusal and
// then calls the failure temporary).
int zone_outcome(const std::string &word) {
    static const std::pair<const char *, int> outcomes[] = {
        {"NXDOMAIN", SPF_DNS_HOST_NOT_FOUND},
        {"SERVFAIL", SPF_DNS_TRY_AGAIN},
        {"REFUSED", SPF_DNS_TRY_AGAIN},
        {"FORMERR", SPF_DNS_NO_RECOVERY},
        {"NODATA", SPF_DNS_NO_DATA},
    };
    for (const auto &o : outcomes)
        if (word == o.first) return o.second;
    return 0;
}

// A host name as the resolver presents it: without the trailing dot, its
// letter case kept.
bool zone_host(const Token &t, std::string &out) {
    if (t.quoted || t.text.empty() || t.text.size() >= varden::kDnsNameBuffer) return false;
    out = t.text;
    if (out.size() > 1 && out.back() == '.') out.pop_back();
    return true;
}

// RFC 3597 generic data: \# <length> <hex>...
bool zone_generic(const std::vector<Token> &data, std::string &bytes) {
    if (data.size() < 2 || data[0].quoted || data[0].text != "\\#" || !all_digits(data[1].text))
        return false;
    size_t want = strtoul(data[1].text.c_str(), nullptr, 10);
    std::string hex;
    for (size_t i = 2; i < data.size(); ++i) hex += data[i].text;
    if (hex.size() != 2 * want || want > 65535) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        bytes += static_cast<char>(v);
    }
    return true;
}

// Parses the data of one record of `type` into `rec`.
bool zone_record_data(int type, const std::vector<Token> &data, ZoneRecord &rec) {
    rec.type = type;
    if (data.empty()) return false;
    std::string raw;
    if (zone_generic(data, raw)) {
        rec.storable = false;
        if ((type == SPF_DNS_RR_A && raw.size() == 4) || (type == SPF_DNS_RR_AAAA && raw.size() == 16)) {
            rec.payload = raw;
            rec.storable = true;
        } else if (type == SPF_DNS_RR_TXT && !raw.empty()) {
            // Same joining as for a real answer; data of length 0 is skipped.
            std::vector<char> text(raw.size() + 1);
            size_t len = varden::dns_txt_join(reinterpret_cast<const uint8_t *>(raw.data()),
                                              raw.size(), text.data());
            rec.payload.assign(text.data(), len);
            rec.storable = true;
        }
        return true;
    }
    switch (type) {
        case SPF_DNS_RR_A:
        case SPF_DNS_RR_AAAA: {
            if (data.size() != 1 || data[0].quoted) return false;
            unsigned char buf[16];
            int family = type == SPF_DNS_RR_A ? AF_INET : AF_INET6;
            if (inet_pton(family, data[0].text.c_str(), buf) != 1) return false;
            rec.payload.assign(reinterpret_cast<char *>(buf), type == SPF_DNS_RR_A ? 4 : 16);
            return true;
        }
        case SPF_DNS_RR_MX:
            if (data.size() == 2) {
                if (!all_digits(data[0].text) || strtol(data[0].text.c_str(), nullptr, 10) > 65535)
                    return false;
                return zone_host(data[1], rec.payload);
            }
            return data.size() == 1 && zone_host(data[0], rec.payload);
        case SPF_DNS_RR_PTR:
        case SPF_DNS_RR_CNAME:
        case SPF_DNS_RR_NS:
            return data.size() == 1 && zone_host(data[0], rec.payload);
        case SPF_DNS_RR_TXT:
        case 99:
            // Quoted character-strings, or one bare word as a single string.
            if (data.size() == 1 && !data[0].quoted) {
                if (data[0].text.size() > 255) return false;
                rec.payload = data[0].text;
            } else {
                for (const auto &t : data) {
                    if (!t.quoted || t.text.size() > 255) return false;
                    rec.payload += t.text;
                }
            }
            // Embedded NULs cannot travel in a NUL-terminated item.
            if (rec.payload.find('\0') != std::string::npos) return false;
            rec.storable = type == SPF_DNS_RR_TXT;
            return true;
        default:
            rec.storable = false;
            return true;
    }
}

// The seconds of a DELAY line, as the loopback server reads them: up to
// three digits with an optional fraction of up to three, at most 60.
bool zone_delay_ok(const std::vector<Token> &tokens) {
    if (tokens.size() != 3 || tokens[2].quoted) return false;
    const std::string &t = tokens[2].text;
    const size_t dot = t.find('.');
    const std::string whole = t.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "0" : t.substr(dot + 1);
    if (whole.empty() || whole.size() > 3 || !all_digits(whole)) return false;
    if (fraction.empty() || fraction.size() > 3 || !all_digits(fraction)) return false;
    const long seconds = strtol(whole.c_str(), nullptr, 10);
    return seconds < 60 || (seconds == 60 && fraction.find_first_not_of('0') == std::string::npos);
}

// Adds one line of zone text; false on a syntax error.
bool zone_add_line(ZoneData &z, const std::string &line) {
    std::vector<Token> tokens;
    if (!zone_tokens(line, tokens)) return false;
    if (tokens.empty()) return true;
    if (tokens.size() < 2) return false;
    // The owner's octets as written; a quoted owner may hold any (blanks,
    // "#", escapes), its dots still ending labels.
    std::string key = zone_octets_key(tokens[0].text);
    if (key.empty() || key.size() >= varden::kDnsNameBuffer) return false;
    // name DELAY seconds: the loopback server answers the name late; this
    // layer answers at once, so the line only has to be well formed.
    if (!tokens[1].quoted && tokens[1].text == "DELAY") return zone_delay_ok(tokens);
    // name TRUNCATE, name STALL [UDP|TCP]: how the loopback server sends
    // (or withholds) its answers; this layer has no transport to change.
    if (!tokens[1].quoted && tokens[1].text == "TRUNCATE") return tokens.size() == 2;
    if (!tokens[1].quoted && tokens[1].text == "STALL")
        return tokens.size() == 2 ||
               (tokens.size() == 3 && !tokens[2].quoted && (tokens[2].text == "UDP" || tokens[2].text == "TCP"));
    size_t i = 1;
    long ttl = 0;
    if (all_digits(tokens[i].text) && !tokens[i].quoted) {
        ttl = strtol(tokens[i].text.c_str(), nullptr, 10);
        if (++i >= tokens.size()) return false;
    }
    // name OUTCOME
    if (int o = zone_outcome(tokens[i].text); o != 0 && !tokens[i].quoted) {
        if (i + 1 != tokens.size()) return false;
        z.names[key].outcomes[SPF_DNS_RR_ANY] = o;
        return true;
    }
    int type = tokens[i].quoted ? 0 : zone_type(tokens[i].text);
    if (type == 0 || ++i >= tokens.size()) return false;
    // name TYPE OUTCOME
    if (int o = zone_outcome(tokens[i].text); o != 0 && !tokens[i].quoted && i + 1 == tokens.size()) {
        z.names[key].outcomes[type] = o;
        return true;
    }
    // name QTYPE EXTRA TYPE data: a record of another type riding along.
    int extra_for = 0;
    if (!tokens[i].quoted && tokens[i].text == "EXTRA") {
        extra_for = type;
        if (++i >= tokens.size()) return false;
        type = tokens[i].quoted ? 0 : zone_type(tokens[i].text);
        if (type == 0 || type == SPF_DNS_RR_ANY || ++i >= tokens.size()) return false;
    }
    if (type == SPF_DNS_RR_ANY) return false;
    ZoneRecord rec;
    std::vector<Token> data(tokens.begin() + static_cast<long>(i), tokens.end());
    if (!zone_record_data(type, data, rec)) return false;
    rec.ttl = ttl;
    rec.extra_for = extra_for;
    z.names[key].records.push_back(std::move(rec));
    return true;
}

SPF_errcode_t zone_load_text(ZoneData &z, const char *text, int *err_line) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!zone_add_line(z, line)) {
            if (err_line != nullptr) *err_line = number;
            return SPF_E_SYNTAX;
        }
    }
    return SPF_E_NONE;
}

// ---- Lookups ------------------------------------------------------------

void zone_count(ZoneData &z, const std::string &key, int type) {
    std::lock_guard<std::mutex> hold(z.count_lock);
    z.counts[{key, type}]++;
    z.total++;
}

// Fills a container with the storable records of `type`; NULL on memory.
SPF_dns_rr_t *zone_answer(SPF_dns_server_t *layer, const char *domain, int type,
                          const ZoneName &entry) {
    SPF_dns_rr_t *rr = SPF_dns_rr_new_for(layer, domain, type, 0, SPF_DNS_NETDB_SUCCESS);
    if (rr == nullptr) return nullptr;
    int c = 0;
    bool first = true;
    for (const auto &rec : entry.records) {
        if (rec.extra_for != 0 || rec.type != type || !rec.storable) continue;
        bool text = type != SPF_DNS_RR_A && type != SPF_DNS_RR_AAAA;
        size_t len = rec.payload.size() + (text ? 1 : 0);
        // TXT data keeps its length (generic data may put a NUL inside).
        SPF_errcode_t err = type == SPF_DNS_RR_TXT
                                ? SPF_dns_rr_set_text(rr, c, rec.payload.data(), rec.payload.size())
                                : SPF_dns_rr_reserve(rr, c, len);
        if (err != SPF_E_NONE) {
            SPF_dns_rr_free(rr);
            return nullptr;
        }
        if (type != SPF_DNS_RR_TXT) memcpy(rr->items[c], rec.payload.c_str(), len);
        ++c;
        // The answer lives as long as its shortest-lived record.
        if (first || rec.ttl < rr->ttl) rr->ttl = rec.ttl;
        first = false;
    }
    rr->count = c;
    if (c == 0) rr->herrno = SPF_DNS_NO_DATA;
    return rr;
}

// The answer for a name's key. A name that does not exist goes to the
// layer below when there is one, unless the lookup is quiet: then the
// answer is NULL (the layer below would print and count).
SPF_dns_rr_t *zone_resolve(SPF_dns_server_t *layer, std::string key, const char *domain, int type,
                           int should_cache, bool quiet) {
    const ZoneData &z = *static_cast<ZoneData *>(layer->layer_data);
    for (int step = 0; step <= kDnsMaxCnameSteps; ++step) {
        auto it = z.names.find(key);
        int herrno = SPF_DNS_HOST_NOT_FOUND;
        if (it != z.names.end()) {
            const ZoneName &entry = it->second;
            auto o = entry.outcomes.find(type);
            if (o == entry.outcomes.end()) o = entry.outcomes.find(SPF_DNS_RR_ANY);
            if (o == entry.outcomes.end()) {
                bool has_type = false;
                const ZoneRecord *cname = nullptr;
                for (const auto &rec : entry.records) {
                    if (rec.extra_for != 0) continue;
                    if (rec.type == type) has_type = true;
                    if (rec.type == SPF_DNS_RR_CNAME && cname == nullptr) cname = &rec;
                }
                if (!has_type && cname != nullptr && type != SPF_DNS_RR_CNAME) {
                    key = zone_octets_key(cname->payload);
                    continue;
                }
                return zone_answer(layer, domain, type, entry);
            }
            herrno = o->second;
        }
        // A name that does not exist is the one failure the layer below
        // may know better, as with the resolver layer.
        if (herrno == SPF_DNS_HOST_NOT_FOUND && step == 0 && layer->layer_below != nullptr)
            return quiet ? nullptr : SPF_dns_lookup(layer->layer_below, domain, type, should_cache);
        return SPF_dns_rr_new_for(layer, domain, type, 0, herrno);
    }
    // A chain longer than the limit (or a loop) ends without records.
    return SPF_dns_rr_new_for(layer, domain, type, 0, SPF_DNS_NO_DATA);
}

SPF_dns_rr_t *zone_lookup(SPF_dns_server_t *layer, const char *domain, int type, int should_cache) {
    SPF_ASSERT_NOTNULL(layer);
    ZoneData &z = *static_cast<ZoneData *>(layer->layer_data);
    std::string key = zone_key(domain);
    zone_count(z, key, type);
    return zone_resolve(layer, key, domain, type, should_cache, false);
}

SPF_dns_rr_t *zone_lookup_entry(SPF_dns_server_t *layer, const char *domain, int type,
                                int should_cache) {
    return varden::guard_ptr([&] { return zone_lookup(layer, domain, type, should_cache); });
}

void zone_destroy(SPF_dns_server_t *layer) {
    SPF_ASSERT_NOTNULL(layer);
    delete zone_data(layer);
    free(layer);
}

}  // namespace

extern "C" {

SPF_dns_server_t *SPF_dns_zone_new(SPF_dns_server_t *layer_below, const char *name, int debug) {
    SPF_dns_server_t *layer =
            varden::dns_layer_new(zone_destroy, zone_lookup_entry, layer_below, name, "zone", debug);
    if (layer == nullptr) return nullptr;
    ZoneData *z = varden::guard_ptr([] { return new ZoneData(); });
    if (z == nullptr) {
        free(layer);
        return nullptr;
    }
    layer->layer_data = z;
    return layer;
}

SPF_errcode_t SPF_dns_zone_add(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                               const char *data) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(domain);
    SPF_ASSERT_NOTNULL(data);
    return varden::guard([&] {
        std::vector<Token> tokens;
        ZoneRecord rec;
        std::string key = zone_key(domain);
        if (key.empty() || !zone_tokens(data, tokens) ||
            !zone_record_data(rr_type, tokens, rec))
            return SPF_E_SYNTAX;
        ZoneData *z = zone_data(spf_dns_server);
        if (z == nullptr) return SPF_E_NOT_CONFIGURED;
        z->names[key].records.push_back(std::move(rec));
        return SPF_E_NONE;
    });
}

SPF_errcode_t SPF_dns_zone_set_outcome(SPF_dns_server_t *spf_dns_server, const char *domain,
                                       int rr_type, int herrno) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(domain);
    return varden::guard([&] {
        std::string key = zone_key(domain);
        if (key.empty()) return SPF_E_SYNTAX;
        ZoneData *z = zone_data(spf_dns_server);
        if (z == nullptr) return SPF_E_NOT_CONFIGURED;
        z->names[key].outcomes[rr_type] = herrno;
        return SPF_E_NONE;
    });
}

SPF_errcode_t SPF_dns_zone_load_text(SPF_dns_server_t *spf_dns_server, const char *text,
                                     int *err_line) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(text);
    ZoneData *z = zone_data(spf_dns_server);
    if (z == nullptr) return SPF_E_NOT_CONFIGURED;
    return varden::guard([&] { return zone_load_text(*z, text, err_line); });
}

SPF_errcode_t SPF_dns_zone_load_file(SPF_dns_server_t *spf_dns_server, const char *path,
                                     int *err_line) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(path);
    ZoneData *z = zone_data(spf_dns_server);
    if (z == nullptr) return SPF_E_NOT_CONFIGURED;
    return varden::guard([&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) return SPF_E_NOT_CONFIGURED;
        std::ostringstream all;
        all << in.rdbuf();
        return zone_load_text(*z, all.str().c_str(), err_line);
    });
}

// The sum of one table of counts for a name (NULL: every name) and a
// type (SPF_DNS_RR_ANY: every type). Under the count lock.
static long zone_sum(const std::map<std::pair<std::string, int>, long> &counts, const char *domain,
                     int rr_type) {
    const std::string key = domain != nullptr ? zone_key(domain) : std::string();
    long n = 0;
    for (const auto &c : counts)
        if ((domain == nullptr || c.first.first == key) &&
            (rr_type == SPF_DNS_RR_ANY || c.first.second == rr_type))
            n += c.second;
    return n;
}

static long dns_zone_lookup_count(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type) {
    ZoneData *zp = zone_data(spf_dns_server);
    if (zp == nullptr) return -1;
    ZoneData &z = *zp;
    std::lock_guard<std::mutex> hold(z.count_lock);
    if (domain == nullptr) return z.total;
    return zone_sum(z.counts, domain, rr_type);
}

long SPF_dns_zone_lookup_count(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_zone_lookup_count(spf_dns_server, domain, rr_type); });
}

static void dns_zone_reset_counts(SPF_dns_server_t *spf_dns_server) {
    ZoneData *z = zone_data(spf_dns_server);
    if (z == nullptr) return;
    std::lock_guard<std::mutex> hold(z->count_lock);
    z->counts.clear();
    z->total = 0;
    z->ahead.clear();
}

void SPF_dns_zone_reset_counts(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    varden::guard([&] { dns_zone_reset_counts(spf_dns_server); });
}

}  // extern "C"

namespace varden {

bool dns_zone_prefetch(SPF_dns_server_t *layer, const std::vector<DnsQuestion> &questions) {
    ZoneData *z = zone_data(layer);
    if (z == nullptr) return false;
    std::lock_guard<std::mutex> hold(z->count_lock);
    for (const DnsQuestion &q : questions) z->ahead[{zone_key(q.name), q.rr_type}]++;
    return true;
}

SPF_dns_rr_t *dns_zone_ahead_answer(SPF_dns_server_t *layer, const char *name, int rr_type) {
    ZoneData *z = zone_data(layer);
    if (z == nullptr) return nullptr;
    std::string key = zone_key(name);
    {
        std::lock_guard<std::mutex> hold(z->count_lock);
        if (z->ahead.find({key, rr_type}) == z->ahead.end()) return nullptr;
    }
    return guard_ptr([&] { return zone_resolve(layer, key, name, rr_type, 1, true); });
}

long dns_zone_ahead_count(SPF_dns_server_t *layer, const char *name, int rr_type) {
    ZoneData *z = zone_data(layer);
    if (z == nullptr) return -1;
    std::lock_guard<std::mutex> hold(z->count_lock);
    return zone_sum(z->ahead, name, rr_type);
}

long dns_zone_lookups_of_type(SPF_dns_server_t *layer, int rr_type) {
    ZoneData *z = zone_data(layer);
    if (z == nullptr) return -1;
    std::lock_guard<std::mutex> hold(z->count_lock);
    return zone_sum(z->counts, nullptr, rr_type);
}

}  // namespace varden
