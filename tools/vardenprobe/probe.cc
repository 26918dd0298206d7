/*
 * probe: the commands of vardenprobe.
 *
 * What it does: see probe.h.
 * Owns: server, request, response, record and containers, each held by an
 * owning handle.
 * Trust: the argument and every DNS text may hold any bytes; they are
 * printed through put_text. The record print of the library shows the
 * record's own canonical text.
 * Limits: none of its own; the library's limits apply while compiling.
 * Errors: status 1 for usage and failed lookups, else the compiler's code.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <string.h>

#include "tool_handles.h"
#include "tool_print.h"

namespace vardenprobe {

namespace {

constexpr int kDebugLevel = 2;
constexpr int kFailureStatus = 1;

using varden_tool::Rr;

// The one line of a failed lookup.
int lookup_failed(const char *name, int herrno) {
    fputs("DNS lookup for \"", stdout);
    varden_tool::put_text(stdout, name);
    printf("\" failed:  %d\n", herrno);
    return kFailureStatus;
}

// Compiles and reports as the spf, domain and exp commands do; returns
// the code. The record is `text`, or with `domain` the one the library
// selects among that domain's TXT strings (SPF_server_get_record).
int compile_and_report(SPF_server_t *server, const char *text, const char *domain = nullptr) {
    varden_tool::Request request(SPF_request_new(server));
    varden_tool::Response response(SPF_response_create(request.get()));
    if (!request || !response) {
        fputs("Out of memory.\n", stderr);
        return kFailureStatus;
    }
    fputs(domain != nullptr ? "SPF record of:  " : "SPF record in:  ", stdout);
    varden_tool::put_line(stdout, domain != nullptr ? domain : text);

    SPF_record_t *compiled = nullptr;
    SPF_errcode_t code;
    if (domain != nullptr) {
        // The domain a check would be at; the request does not own it.
        request->current_domain = domain;
        code = SPF_server_get_record(server, request.get(), response.get(), &compiled);
    } else {
        code = SPF_compile_record(server, response.get(), &compiled, text);
    }
    varden_tool::Record record(compiled);

    if (SPF_response_message_count(response.get()) > 0)
        varden_tool::put_message_lines(stdout, response.get(), code, "[UNRETURNED ");
    else if (code != 0)
        printf("Error: %s (null err_msg)\n", SPF_errcode_text(code));
    else
        puts("no errors");

    // A record with errors is not shown: its place shows the null record.
    if (SPF_response_error_count(response.get()) > 0) record.reset();
    fflush(stdout);
    SPF_print_record(record.get());
    return code;
}

// The domain command: the first TXT string of the domain; in the RFC 7208
// mode the record the library's checks select (the tag in any case,
// "v=spf1" alone, exactly one record, the whole TXT data, a NUL inside
// it an error). A failed lookup is reported alike in both modes; the
// selection then reads the answer from the server's cache.
int probe_domain(SPF_server_t *server, const char *domain) {
    Rr rr(SPF_dns_lookup(server->resolver, domain, SPF_DNS_RR_TXT, 1));
    // An answer without records has no text to compile either.
    if (rr->herrno != SPF_DNS_NETDB_SUCCESS || rr->count < 1)
        return lookup_failed(domain, rr->herrno);
    if (SPF_server_get_rfc7208(server)) return compile_and_report(server, nullptr, domain);
    return compile_and_report(server, static_cast<const char *>(rr->items[0]));
}

// Whether one of the forward records of `name` is the address.
bool confirms(SPF_server_t *server, const char *name, int family, const void *addr) {
    bool v6 = family == AF_INET6;
    size_t size = v6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    Rr rr(SPF_dns_lookup(server->resolver, name, v6 ? SPF_DNS_RR_AAAA : SPF_DNS_RR_A, 1));
    if (rr->herrno != SPF_DNS_NETDB_SUCCESS) return false;
    for (int i = 0; i < rr->count; ++i)
        if (memcmp(rr->items[i], addr, size) == 0) return true;
    return false;
}

// The ip command: every PTR name of the address, whether a forward lookup
// confirms it, and the host name the library validates for the address.
int probe_ip(SPF_server_t *server, const char *text) {
    int family = strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    struct in6_addr addr6 = {};
    struct in_addr addr4 = {};
    const void *addr = family == AF_INET6 ? static_cast<const void *>(&addr6) : &addr4;
    if (inet_pton(family, text, const_cast<void *>(addr)) != 1) {
        puts("Invalid IP address.");
        return kFailureStatus;
    }

    char name[SPF_DNS_IPV6_REVERSE_SIZE];
    Rr ptr;
    if (family == AF_INET6) {
        SPF_dns_ipv6_reverse_name(addr6, name);
        ptr.reset(SPF_dns_lookup_ipv6_reverse(server->resolver, addr6, SPF_DNS_RR_PTR, 1));
    } else {
        SPF_dns_ipv4_reverse_name(addr4, name);
        ptr.reset(SPF_dns_lookup_ipv4_reverse(server->resolver, addr4, SPF_DNS_RR_PTR, 1));
    }
    if (ptr->herrno != SPF_DNS_NETDB_SUCCESS || ptr->count < 1)
        return lookup_failed(name, ptr->herrno);

    for (int i = 0; i < ptr->count; ++i) {
        const char *host = static_cast<const char *>(ptr->items[i]);
        fputs("PTR: ", stdout);
        varden_tool::put_text(stdout, host);
        puts(confirms(server, host, family, addr) ? " (confirmed)" : " (not confirmed)");
    }
    varden_tool::Text validated(SPF_dns_validated_hostname(server->resolver, family, addr));
    fputs("Validated host name: ", stdout);
    varden_tool::put_line(stdout, validated ? validated.get() : "unknown");
    return 0;
}

}  // namespace

int run_probe(const ProbeCommand &command) {
    // The server comes first, before the command is looked at: its debug
    // level shows every step of the compiler and the DNS layers.
    varden_tool::Server server(SPF_server_new(SPF_DNS_CACHE, kDebugLevel));
    if (command.rfc7208) SPF_server_set_rfc7208(server.get(), 1);
    switch (command.command) {
    case Command::kUsage:
        print_usage(stdout);
        return kFailureStatus;
    case Command::kVersion:
        varden_tool::put_version_block(stderr, "vardenprobe");
        return 0;
    case Command::kSpf:
        return compile_and_report(server.get(), command.argument);
    case Command::kDomain:
        return probe_domain(server.get(), command.argument);
    case Command::kExp:
        return compile_and_report(server.get(), explanation_record(command.argument).c_str());
    case Command::kIp:
        return probe_ip(server.get(), command.argument);
    }
    return kFailureStatus;
}

}  // namespace vardenprobe
