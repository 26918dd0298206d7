/* Uses the library from plain C99 through its public headers only. */
#include "all_headers.h"

#include <stdio.h>
#include <string.h>

/* Counts failed checks over the whole run; main turns it into the exit status. */
static int failures;

/* Reports a failure and carries on, so one run shows every broken expectation instead of the
   first. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "capi: %s failed\n", what);
        failures++;
    }
}

int main(void) {
    int major = 0, minor = 0, patch = 0;
    SPF_response_t *r;
    SPF_server_t *server;
    SPF_stats_t stats;

    SPF_library_version(&major, &minor, &patch);
    check(major == 1 && minor == 2 && patch == 1, "version");
    check(strcmp(SPF_errcode_text(SPF_E_NO_RECORD), "Could not find a valid SPF record") == 0,
          "errcode text");

    r = SPF_response_create(NULL);
    check(r != NULL, "create");
    /* The message is formatted printf style, so "bad %s" with "term" must read back as "bad term". */
    SPF_response_push_error(r, SPF_E_SYNTAX, "bad %s", "term");
    check(SPF_response_error_count(r) == 1, "error count");
    check(strcmp(SPF_error_get_text(SPF_response_get_message(r, 0)), "bad term") == 0, "text");
    /* No check has filled this response, so its result still has the invalid name. */
    check(strcmp(SPF_result_name(SPF_response_get_result(r)), "(invalid)") == 0, "result");
    SPF_response_destroy(r);

    /* The budget setting and the counters are plain C. */
    server = SPF_server_new(SPF_DNS_CACHE, 0);
    check(SPF_server_get_check_timeout(server) == SPF_CHECK_TIMEOUT_DEFAULT, "default budget");
    check(SPF_server_set_check_timeout(server, 1500) == SPF_E_NONE, "set budget");
    check(SPF_server_get_check_timeout(server) == 1500, "budget");
    check(SPF_server_get_fetch_ahead(server) == 1, "fetching ahead by default");
    check(SPF_server_set_fetch_ahead(server, 0) == SPF_E_NONE, "set fetching ahead");
    check(SPF_server_get_fetch_ahead(server) == 0, "fetching ahead off");
    {
        /* Calling a thread's checks off takes a plain int flag. */
        static const int called_off = 1;
        /* Each call returns the pointer watched before it. The flag is static because the library
           holds its address between calls, and passing NULL afterwards ends the watch before any
           check runs with the flag set. */
        check(SPF_dns_watch_called_off(&called_off) == NULL, "nothing watched before");
        check(SPF_dns_watch_called_off(NULL) == &called_off, "the flag watched");
    }
    /* Filled with ones first, so the zeros tested below must have been written by the call. */
    memset(&stats, 0xff, sizeof stats);
    check(SPF_server_get_stats(server, &stats) == SPF_E_NONE, "stats");
    check(stats.dns_answers == 0 && stats.cache_hits == 0 && stats.check_timeouts == 0, "no counts yet");
    check(strcmp(SPF_errcode_text(SPF_E_CHECK_TIMEOUT), "Time budget of the check ran out") == 0,
          "budget text");
    SPF_server_free(server);

    /* TXT data keeps its length, NULs included. */
    {
        SPF_dns_rr_t *rr = SPF_dns_rr_new_for(NULL, "x.test", SPF_DNS_RR_TXT, 0, 0);
        check(rr != NULL, "rr");
        /* Six characters, a NUL and an x make 8 bytes; a length taken with strlen would stop at 6. */
        check(SPF_dns_rr_set_text(rr, 0, "v=spf1\0x", 8) == SPF_E_NONE, "set text");
        check(SPF_dns_rr_text_length(rr, 0) == 8, "text length");
        SPF_dns_rr_free(rr);
    }
    /* A record compiled in the RFC 7208 mode: /0 is SPF_CIDR_ZERO. */
    {
        SPF_server_t *s = SPF_server_new(SPF_DNS_RESOLV, 0);
        SPF_response_t *cr = SPF_response_create(NULL);
        SPF_record_t *rec = NULL;
        check(SPF_server_set_rfc7208(s, 1) == SPF_E_NONE, "mode");
        check(SPF_compile_record(s, cr, &rec, "V=SPF1 ip4:192.0.2.0/0") == SPF_E_NONE, "rfc compile");
        /* The pointer is tested first, so a failed compile is reported rather than dereferenced.
           The cast reads the first mechanism at the start of the buffer. */
        check(rec != NULL && rec->mech_count == 1 && ((SPF_mech_t *)rec->mechs)->length == SPF_CIDR_ZERO,
              "cidr zero");
        /* The record goes before the server it was compiled with. */
        SPF_record_free(rec);
        SPF_response_destroy(cr);
        SPF_server_free(s);
    }

    /* Returns 1 rather than the count, as an exit status keeps only its low 8 bits on POSIX and
       256 failures would look like success. */
    return failures == 0 ? 0 : 1;
}
