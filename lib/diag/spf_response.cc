/*
 * spf_response: the outcome of one check and its list of messages.
 *
 * What it does: creation, destruction, the six append operations, the
 * accessors and the choice between a main and a secondary-MX response.
 * Owns: the built texts (Authentication-Results included), the matched
 * mechanism's text, explanation_text, every message text and the
 * list; the built texts and explanation_text are freed here alone
 * (spf_response_owned.h). Not owned: the request and exp_record.
 * Trust: position texts point into record texts from strangers; at most
 * kResponsePositionChars characters of them are copied, and never past
 * their terminator.
 * Limits: a message is cut to 4095 characters; a response keeps at most
 * 65535 messages and drops further ones.
 * Errors: an append that cannot allocate drops its message and still
 * returns its code; the response stays usable.
 */
#include <varden/spf_response.h>

#include "diag/spf_internal.h"
#include "diag/spf_trace_base.h"
#include "diag/spf_limits.h"
#include "diag/spf_response_owned.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using varden::kResponseMaxMessages;
using varden::kResponseMessageBuffer;
using varden::kResponsePositionChars;

// Slots after growing a full list of `used` entries: 4, 9, 15, 22, 31, ...
// capped at the 16-bit counter's range.
unsigned next_capacity(unsigned used) {
    unsigned want = used + used / 4 + 4;
    return want > kResponseMaxMessages ? kResponseMaxMessages : want;
}

// Formats, appends the position text and stores one entry.
__attribute__((format(printf, 5, 0))) SPF_errcode_t push_message(SPF_response_t *rp,
        SPF_errcode_t code, bool is_error, const char *position, const char *format, va_list ap) {
    char buf[kResponseMessageBuffer];
    if (format == nullptr) {
        snprintf(buf, sizeof buf, "%s", SPF_errcode_text(code));
    } else {
        vsnprintf(buf, sizeof buf, format, ap);
    }
    if (position != nullptr) {
        size_t used = strlen(buf);
        size_t room = sizeof buf - used;
        // Only when at least one byte of room is left beyond the terminator.
        if (room > 1)
            snprintf(buf + used, room, " near '%.*s'", static_cast<int>(kResponsePositionChars), position);
    }

    if (rp->messages_used == rp->messages_allocated) {
        if (rp->messages_used >= kResponseMaxMessages) return code;
        unsigned cap = next_capacity(rp->messages_used);
        void *grown = realloc(rp->messages, cap * sizeof(SPF_error_t));
        if (grown == nullptr) return code;
        rp->messages = static_cast<SPF_error_t *>(grown);
        rp->messages_allocated = static_cast<uint16_t>(cap);
    }
    char *text = strdup(buf);
    if (text == nullptr) return code;
    SPF_error_t *entry = &rp->messages[rp->messages_used++];
    entry->code = code;
    entry->text = text;
    entry->is_error = is_error ? 1 : 0;
    if (is_error) rp->error_count++;
    return code;
}

// Position text of the index forms: start plus index, none without start.
const char *at_index(const char *start, int index) {
    return start == nullptr ? nullptr : start + index;
}

}  // namespace

namespace varden {

void response_drop_text(SPF_response_t *rp, ResponseText which) {
    char **text = nullptr;
    switch (which) {
    case ResponseText::kSmtpComment: text = &rp->smtp_comment; break;
    case ResponseText::kHeaderComment: text = &rp->header_comment; break;
    case ResponseText::kReceivedHeader:
        text = &rp->received_header;
        rp->received_value = nullptr;  // points into the line
        break;
    case ResponseText::kAuthResults: text = &rp->auth_results; break;
    case ResponseText::kExplanation: text = &rp->explanation_text; break;
    }
    if (text == nullptr) return;
    free(*text);
    *text = nullptr;
}

void response_drop_built_texts(SPF_response_t *rp) {
    for (ResponseText which : {ResponseText::kSmtpComment, ResponseText::kHeaderComment,
                               ResponseText::kReceivedHeader, ResponseText::kAuthResults})
        response_drop_text(rp, which);
}

}  // namespace varden

extern "C" {

static SPF_response_t *response_create(SPF_request_t *spf_request) {
    auto *rp = static_cast<SPF_response_t *>(calloc(1, sizeof(SPF_response_t)));
    if (rp == nullptr) return nullptr;
    rp->spf_request = spf_request;
    rp->result = SPF_RESULT_INVALID;
    rp->reason = SPF_REASON_NONE;
    rp->errcode = SPF_E_NONE;
    return rp;
}

SPF_response_t *SPF_response_create(SPF_request_t *spf_request) {
    return varden::guard([&] { return response_create(spf_request); });
}

static void response_destroy(SPF_response_t *rp) {
    if (rp == nullptr) return;
    varden::response_drop_built_texts(rp);
    varden::response_drop_text(rp, varden::ResponseText::kExplanation);
    free(rp->matched_mechanism);
    delete rp->trace;
    for (unsigned i = 0; i < rp->messages_used; i++) free(rp->messages[i].text);
    free(rp->messages);
    free(rp);
}

void SPF_response_destroy(SPF_response_t *rp) {
    varden::guard([&] { response_destroy(rp); });
}

static SPF_response_t *response_merge(SPF_response_t *main_response, SPF_response_t *secondary) {
    using varden::enum_raw;
    const int secondary_result = enum_raw(secondary->result);
    bool keep_secondary;
    switch (enum_raw(main_response->result)) {
    case SPF_RESULT_INVALID:
    case SPF_RESULT_FAIL:
        keep_secondary = true;
        break;
    case SPF_RESULT_NEUTRAL:
        keep_secondary = secondary_result == SPF_RESULT_PASS;
        break;
    case SPF_RESULT_PASS:
        keep_secondary = false;
        break;
    default:  // softfail, none, error, unknown and out-of-range values
        keep_secondary = secondary_result == SPF_RESULT_NEUTRAL ||
                         secondary_result == SPF_RESULT_PASS ||
                         secondary_result == SPF_RESULT_SOFTFAIL;
        break;
    }
    if (keep_secondary) {
        SPF_response_destroy(main_response);
        return secondary;
    }
    SPF_response_destroy(secondary);
    return main_response;
}

SPF_response_t *SPF_response_merge(SPF_response_t *main_response, SPF_response_t *secondary) {
    return varden::guard([&] { return response_merge(main_response, secondary); });
}

// The six append operations: error or warning, each with no position,
// with a position (the start pointer is not needed for it), or with a
// start and an index.
#define SPF_PUSH_PLAIN() SPF_response_t *rp, SPF_errcode_t code,
#define SPF_PUSH_AT() SPF_response_t *rp, SPF_errcode_t code, const char *, const char *position,
#define SPF_PUSH_AT_INDEX() SPF_response_t *rp, SPF_errcode_t code, const char *start, int index,
#define SPF_PUSH(NAME, PARAMS, IS_ERROR, POSITION)                                      \
    SPF_VARARGS_ENTRY(SPF_errcode_t, NAME, PARAMS,                                      \
            varden::guard([&] { return push_message(rp, code, IS_ERROR, POSITION, format, ap); }), \
            return code)

SPF_PUSH(SPF_response_push_error, SPF_PUSH_PLAIN, true, nullptr)
SPF_PUSH(SPF_response_push_error_at, SPF_PUSH_AT, true, position)
SPF_PUSH(SPF_response_push_error_at_index, SPF_PUSH_AT_INDEX, true, at_index(start, index))
SPF_PUSH(SPF_response_push_warning, SPF_PUSH_PLAIN, false, nullptr)
SPF_PUSH(SPF_response_push_warning_at, SPF_PUSH_AT, false, position)
SPF_PUSH(SPF_response_push_warning_at_index, SPF_PUSH_AT_INDEX, false, at_index(start, index))

SPF_result_t SPF_response_get_result(SPF_response_t *rp) {
    return varden::guard([&] { return rp->result; });
}
SPF_reason_t SPF_response_get_reason(SPF_response_t *rp) {
    return varden::guard([&] { return rp->reason; });
}
SPF_errcode_t SPF_response_get_errcode(SPF_response_t *rp) {
    return varden::guard([&] { return rp->errcode; });
}
const char *SPF_response_get_received_header(SPF_response_t *rp) {
    return varden::guard([&] { return rp->received_header; });
}
const char *SPF_response_get_received_value(SPF_response_t *rp) {
    return varden::guard([&] { return rp->received_value; });
}
const char *SPF_response_get_header_text(SPF_response_t *rp) {
    return varden::guard([&] { return rp->header_comment; });
}
const char *SPF_response_get_smtp_text(SPF_response_t *rp) {
    return varden::guard([&] { return rp->smtp_comment; });
}
const char *SPF_response_get_auth_results(SPF_response_t *rp) {
    return varden::guard([&] { return rp->auth_results; });
}
const char *SPF_response_get_explanation_text(SPF_response_t *rp) {
    return varden::guard([&] { return rp->explanation_text; });
}
int SPF_response_message_count(SPF_response_t *rp) {
    return varden::guard([&] { return rp->messages_used; });
}
int SPF_response_error_count(SPF_response_t *rp) {
    return varden::guard([&] { return rp->error_count; });
}
int SPF_response_warning_count(SPF_response_t *rp) {
    return varden::guard([&] { return rp->messages_used - rp->error_count; });
}
SPF_error_t *SPF_response_get_message(SPF_response_t *rp, int idx) {
    // A caller that asks past the list is broken: reported like a NULL
    // argument, never read past the entries.
    if (idx < 0 || idx >= rp->messages_used)
        SPF_error("idx %d is out of range (%d messages)", idx, rp->messages_used);
    return varden::guard([&] { return &rp->messages[idx]; });
}
SPF_errcode_t SPF_error_get_code(SPF_error_t *err) {
    return varden::guard([&] { return err->code; });
}
const char *SPF_error_get_text(SPF_error_t *err) {
    return varden::guard([&] { return err->text; });
}
int SPF_error_is_error(SPF_error_t *err) {
    return varden::guard([&] { return static_cast<signed char>(err->is_error); });
}

}  // extern "C"
