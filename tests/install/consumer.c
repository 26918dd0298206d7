/*
 * A program an MTA author would write against the installed library: it
 * includes the umbrella of installed headers and prints what the library
 * reports. The install test builds it through pkg-config and through
 * find_package(libvarden) and compares its output.
 */
#include <varden/spf_log.h>
#include <varden/spf_response.h>

#include <stdio.h>

int main(void) {
    int major = 0, minor = 0, patch = 0;
    SPF_response_t *response;

    SPF_library_version(&major, &minor, &patch);
    printf("libvarden %d.%d.%d\n", major, minor, patch);

    response = SPF_response_create(NULL);
    if (response == NULL)
        return 1;
    SPF_response_push_error(response, SPF_E_NO_RECORD, NULL);
    printf("%s: %s\n", SPF_result_name(SPF_response_get_result(response)),
           SPF_error_get_text(SPF_response_get_message(response, 0)));
    SPF_response_destroy(response);
    return 0;
}
