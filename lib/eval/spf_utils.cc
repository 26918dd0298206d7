/*
 * spf_utils: making texts printable.
 *
 * What it does: SPF_sanitize_text overwrites, when the server asks for
 * it, every byte that is not a printable character of the C locale.
 * Owns: nothing; the text belongs to the caller and is changed in place.
 * Trust: the text may hold any bytes. Limits: none.
 * Errors: a NULL server goes to the error channel; a NULL text is given
 * back as it is.
 */
#include <varden/spf_server.h>

#include "diag/spf_internal.h"

extern "C" {

static char *sanitize_text(SPF_server_t *spf_server, char *text) {
    if (!spf_server->sanitize || text == nullptr) return text;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
        if (*p < 0x20 || *p > 0x7e) *p = '?';
    }
    return text;
}

char *SPF_sanitize_text(SPF_server_t *spf_server, char *text) {
    SPF_ASSERT_NOTNULL(spf_server);
    return varden::guard([&] { return sanitize_text(spf_server, text); });
}

}  // extern "C"
