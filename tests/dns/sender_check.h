// One MAIL FROM check of a sender from an IPv4 client, for the tests that
// run whole checks over a DNS stack.
#ifndef VARDEN_TESTS_DNS_SENDER_CHECK_H
#define VARDEN_TESTS_DNS_SENDER_CHECK_H

#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <arpa/inet.h>

namespace vt {

// The response (the caller destroys it) of checking `sender` from
// `client` (IPv4 text) on `server`.
inline SPF_response_t *check_sender(SPF_server_t *server, const char *client, const char *sender) {
    SPF_request_t *req = SPF_request_new(server);
    in_addr a{};
    inet_pton(AF_INET, client, &a);
    SPF_request_set_client_ipv4(req, a);
    SPF_request_set_sender(req, sender);
    SPF_response_t *rp = nullptr;
    SPF_request_query_sender(req, &rp);
    SPF_request_free(req);
    return rp;
}

}  // namespace vt

#endif
