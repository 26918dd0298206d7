/*
 * spf_response_owned: the texts a response owns, freed in one place.
 *
 * What it does: drops one of a response's built texts (SMTP comment,
 * header comment, Received-SPF line with its value, Authentication-Results
 * value, explanation text), or the four a conclusion builds, freeing each
 * and leaving it NULL. The text builders, the interpreter and the
 * response's destruction all release them through these, so no other file
 * frees a response's text.
 * Owns: nothing of its own; the texts are the response's until dropped.
 * Trust: the response is the library's own.
 * Limits: none.
 * Errors: none; a NULL text is left as it is.
 */
#ifndef VARDEN_LIB_DIAG_SPF_RESPONSE_OWNED_H
#define VARDEN_LIB_DIAG_SPF_RESPONSE_OWNED_H

#include <varden/spf_response.h>

namespace varden {

// The texts of a response that are built from its outcome.
enum class ResponseText {
    kSmtpComment,
    kHeaderComment,
    kReceivedHeader,  // with the value that points into it
    kAuthResults,
    kExplanation,
};

// Frees one text and leaves it NULL.
void response_drop_text(SPF_response_t *rp, ResponseText which);

// Frees the four texts a conclusion builds (not the explanation text).
void response_drop_built_texts(SPF_response_t *rp);

}  // namespace varden

#endif
