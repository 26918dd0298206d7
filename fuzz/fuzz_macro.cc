/*
 * fuzz_macro: the explanation compiler and macro expansion on any text.
 *
 * What it does: compiles the input with SPF_compile_macro; when that
 * succeeds, expands the result for one fixed request with an IPv4 client
 * and one with an IPv6 client, into one growable buffer reused across the
 * expansions as the interpreter reuses its own. Every successful expansion
 * must leave a NUL-terminated text within the buffer's size; a failing one
 * must leave the buffer valid. %{p} is answered by an in-memory DNS layer
 * that knows the clients' names.
 * Owns: the server, zone, requests (made once) and the macro and response
 * of one input.
 * Trust: the input is any bytes (a NUL ends the text).
 * Limits: those of the compiler and of expansion.
 * Errors: a broken property aborts.
 */
#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "fuzz_support.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

constexpr const char *kZone =
    "1.2.0.192.in-addr.arpa PTR mail.macro.fuzz.test\n"
    "mail.macro.fuzz.test A 192.0.2.1\n"
    "mail.macro.fuzz.test AAAA 2001:db8::1\n";

struct Fixture {
    SPF_server_t *server = nullptr;
    SPF_request_t *v4 = nullptr;
    SPF_request_t *v6 = nullptr;

    Fixture() {
        fuzz::quiet_logs();
        server = SPF_server_new(SPF_DNS_RESOLV, 0);
        SPF_dns_free(server->resolver);
        server->resolver = SPF_dns_zone_new(nullptr, nullptr, 0);
        FUZZ_CHECK(server->resolver != nullptr, "no zone layer");
        FUZZ_CHECK(SPF_dns_zone_load_text(server->resolver, kZone, nullptr) == SPF_E_NONE, "zone");
        char reverse[SPF_DNS_IPV6_REVERSE_SIZE];
        in6_addr a6{};
        inet_pton(AF_INET6, "2001:db8::1", &a6);
        SPF_dns_ipv6_reverse_name(a6, reverse);
        FUZZ_CHECK(SPF_dns_zone_add(server->resolver, reverse, SPF_DNS_RR_PTR, "mail.macro.fuzz.test") ==
                       SPF_E_NONE,
                   "ipv6 reverse");
        SPF_server_set_receiving_domain(server, "mx.receiver.fuzz.test");
        v4 = make_request("192.0.2.1", false);
        v6 = make_request("2001:db8::1", true);
    }

    SPF_request_t *make_request(const char *ip, bool ipv6) {
        SPF_request_t *r = SPF_request_new(server);
        FUZZ_CHECK(r != nullptr, "no request");
        int rc = ipv6 ? SPF_request_parse_client_ipv6(r, ip) : SPF_request_parse_client_ipv4(r, ip);
        FUZZ_CHECK(rc == 0, "client %s", ip);
        SPF_request_set_helo(r, "helo.Sender.fuzz.test");
        SPF_request_set_sender(r, "first.last+tag/x y@Mail-Sub.sender.fuzz.test");
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture f;
    std::string text(reinterpret_cast<const char *>(data), size);
    SPF_response_t *resp = SPF_response_create(nullptr);
    SPF_macro_t *macro = nullptr;
    SPF_errcode_t err = SPF_compile_macro(f.server, resp, &macro, text.c_str());
    if (err == SPF_E_NONE && macro != nullptr) {
        FUZZ_CHECK(macro->length <= 511, "macro of %u bytes", macro->length);
        char *buf = nullptr;
        size_t buflen = 0;
        for (SPF_request_t *req : {f.v4, f.v6, f.v4}) {
            SPF_errcode_t e = SPF_data_expand(f.server, req, resp, reinterpret_cast<const SPF_data_t *>(macro->data),
                                              macro->length, &buf, &buflen);
            if (e != SPF_E_NONE) continue;
            FUZZ_CHECK(buf != nullptr && buflen > 0, "expansion left no buffer");
            FUZZ_CHECK(memchr(buf, '\0', buflen) != nullptr, "expansion not terminated within %zu bytes",
                       buflen);
        }
        free(buf);
    }
    if (macro != nullptr) SPF_macro_free(macro);
    SPF_response_destroy(resp);
    return 0;
}
