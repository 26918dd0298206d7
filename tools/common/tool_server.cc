// tool_server: see tool_server.h for the contract.
#include "tool_server.h"

#include <varden/spf_server.h>

#include <climits>
#include <cstring>

namespace varden_tool {

bool read_resolver(const char *text, Resolver *out) {
    if (std::strcmp(text, "ares") == 0) {
        *out = Resolver::kAres;
    } else if (std::strcmp(text, "libresolv") == 0) {
        *out = Resolver::kLibresolv;
    } else {
        return false;
    }
    return true;
}

SPF_dns_type_t dns_stack(Resolver resolver) {
    return resolver == Resolver::kAres ? SPF_DNS_ARES_CACHE : SPF_DNS_CACHE;
}

void add_dns_servers(const char *text, std::string *servers) {
    if (!servers->empty()) *servers += ',';
    *servers += text;
}

Server make_server(const ServerSettings &settings, ServerFault *fault) {
    Server server(SPF_server_new(dns_stack(settings.resolver), settings.debug));
    if (!server) {
        // The library gives no server only when it cannot allocate one.
        *fault = ServerFault{"SPF_server_new", SPF_E_NO_MEMORY};
        return server;
    }
    SPF_server_t *s = server.get();
    // Each setting in turn; the first refusal ends the making.
    ServerFault step;
    // Servers for the system resolver come from resolv.conf alone: the
    // library refuses them (SPF_E_NOT_CONFIGURED).
    if (settings.dns_servers)
        step = {"SPF_server_set_dns_servers", SPF_server_set_dns_servers(s, settings.dns_servers->c_str())};
    if (step.code == SPF_E_NONE && settings.rfc7208) step = {"SPF_server_set_rfc7208", SPF_server_set_rfc7208(s, 1)};
    if (step.code == SPF_E_NONE && settings.check_timeout_seconds) {
        const int seconds = *settings.check_timeout_seconds;
        // Milliseconds beyond the int range would wrap; the library refuses
        // a negative budget itself.
        step = {"SPF_server_set_check_timeout",
                seconds > INT_MAX / 1000 ? SPF_E_BAD_OPTION : SPF_server_set_check_timeout(s, seconds * 1000)};
    }
    if (step.code == SPF_E_NONE && !settings.fetch_ahead)
        step = {"SPF_server_set_fetch_ahead", SPF_server_set_fetch_ahead(s, 0)};
    if (step.code == SPF_E_NONE && settings.authserv_id)
        step = {"SPF_server_set_authserv_id", SPF_server_set_authserv_id(s, settings.authserv_id->c_str())};
    if (step.code != SPF_E_NONE) {
        *fault = step;
        server.reset();
    }
    return server;
}

}  // namespace varden_tool
