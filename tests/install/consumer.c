/*
 * A program an MTA author would write against the installed library: one
 * whole check through the public headers, then what the library reports.
 * The install test builds it through pkg-config and through
 * find_package(libvarden) and compares its output. The client is on
 * 127.0.0.0/8, which passes without a DNS lookup, so the check needs no
 * network.
 */
#include <varden/spf_log.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <stdio.h>

static const char *text_or_empty(const char *text) { return text != NULL ? text : ""; }

int main(void) {
    int major = 0, minor = 0, patch = 0;
    SPF_server_t *server;
    SPF_request_t *request;
    SPF_response_t *response = NULL;
    SPF_errcode_t code;

    SPF_library_version(&major, &minor, &patch);
    printf("libvarden %d.%d.%d\n", major, minor, patch);

    server = SPF_server_new(SPF_DNS_CACHE, 0);
    SPF_server_set_receiving_domain(server, "mx.example.net");
    request = SPF_request_new(server);
    printf("bad address: %d\n", SPF_request_parse_client_ipv4(request, "300.1.1.1"));
    SPF_request_parse_client_ipv4(request, "127.0.0.2");
    SPF_request_set_helo(request, "mail.example.org");
    SPF_request_set_sender(request, "user@example.org");

    code = SPF_request_query_sender(request, &response);
    printf("%s (%s), %s\n", SPF_result_name(SPF_response_get_result(response)),
           SPF_reason_name(SPF_response_get_reason(response)), SPF_errcode_text(code));
    printf("%s\n", text_or_empty(SPF_response_get_received_header(response)));

    SPF_response_destroy(response);
    SPF_request_free(request);
    SPF_server_free(server);
    return 0;
}
