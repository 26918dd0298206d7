/* Uses the library from plain C99 through its public headers only. */
#include "all_headers.h"

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "capi: %s failed\n", what);
        failures++;
    }
}

int main(void) {
    int major = 0, minor = 0, patch = 0;
    SPF_response_t *r;

    SPF_library_version(&major, &minor, &patch);
    check(major == 1 && minor == 2 && patch == 1, "version");
    check(strcmp(SPF_errcode_text(SPF_E_NO_RECORD), "Could not find a valid SPF record") == 0,
          "errcode text");

    r = SPF_response_create(NULL);
    check(r != NULL, "create");
    SPF_response_push_error(r, SPF_E_SYNTAX, "bad %s", "term");
    check(SPF_response_error_count(r) == 1, "error count");
    check(strcmp(SPF_error_get_text(SPF_response_get_message(r, 0)), "bad term") == 0, "text");
    check(strcmp(SPF_result_name(SPF_response_get_result(r)), "(invalid)") == 0, "result");
    SPF_response_destroy(r);

    return failures == 0 ? 0 : 1;
}
