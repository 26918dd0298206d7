// milter: see milter.h for the contract.
#include "milter.h"

#include <libmilter/mfapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "authres_match.h"
#include "milter_log.h"
#include "mta_decision.h"
#include "networks.h"
#include "verdict.h"

namespace vardenmilter {
namespace {

// Set once by milter_register, before smfi_main starts any thread.
const Service *g_service = nullptr;

// The checks running now, on any of libmilter's threads.
std::atomic<int> g_checks{0};

// One of -max-checks places while it lives; `taken` false when all are in
// use (the message is deferred instead of waiting for slow domains).
class CheckPlace {
  public:
    explicit CheckPlace(int max) : taken(g_checks.fetch_add(1) < max) {}
    ~CheckPlace() { g_checks.fetch_sub(1); }
    CheckPlace(const CheckPlace &) = delete;
    CheckPlace &operator=(const CheckPlace &) = delete;
    const bool taken;
};

// These names are writable arrays because libmilter's functions take char *, not const char *.
char kAuthResults[] = "Authentication-Results";
char kReceivedSpf[] = "Received-SPF";
char kAuthenMacro[] = "{auth_authen}";

struct Session {
    bool header_reply = true;  // false: the MTA takes no reply to a header
    bool trusted = false;      // skipped network or no address: left alone
    Address client;
    std::string client_text;
    std::string helo;
    // The message under way.
    bool in_message = false;
    bool checked = false;  // the verdict's header fields go in at the end of the message
    Verdict verdict;
    int fields_seen = 0;     // Authentication-Results fields so far
    std::vector<int> forged;  // their 1-based indexes that claim our id
    // Set once forged is full; on_eom then refuses the message, as the indexes recorded would no
    // longer cover all the fields to remove.
    bool too_many = false;

    void end_message() {
        in_message = false;
        checked = false;
        verdict = Verdict();
        fields_seen = 0;
        forged.clear();
        too_many = false;
    }
};

Session *session_of(SMFICTX *ctx) { return static_cast<Session *>(smfi_getpriv(ctx)); }

// The connection's session, made on first use (negotiate comes first when
// the MTA speaks milter protocol 6; connect otherwise).
Session *session_for(SMFICTX *ctx) {
    Session *s = session_of(ctx);
    if (s != nullptr) return s;
    // The unique_ptr frees the session if libmilter refuses the pointer. After release, the
    // private data holds the only pointer to it, and on_close deletes it.
    auto made = std::make_unique<Session>();
    if (smfi_setpriv(ctx, made.get()) != MI_SUCCESS) return nullptr;
    return made.release();
}

// Hands libmilter the reply (it takes modifiable texts); false when the
// MTA refused it.
bool set_reply(SMFICTX *ctx, const varden_tool::MtaReply &reply, std::string text) {
    std::string code = reply.code, status = reply.status;
    return smfi_setreply(ctx, code.data(), status.data(), text.data()) == MI_SUCCESS;
}

sfsistat defer(SMFICTX *ctx, const char *why) {
    log_line(LOG_WARNING, "deferred: %s", why);
    set_reply(ctx, varden_tool::mta_reply(varden_tool::MtaReplyKind::kCheckImpossible),
              std::string("SPF check not possible: ") + why);
    return SMFIS_TEMPFAIL;
}

// Runs a callback body; nothing thrown leaves libmilter's thread.
template <class Body>
sfsistat guarded(SMFICTX *ctx, Body body) {
    // libmilter is C code, which an exception must not cross. Both handlers end in the same
    // temporary failure and differ just in the reason they log and send.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return defer(ctx, "out of memory");
    } catch (...) {
        return defer(ctx, "internal error");
    }
}

// The decision's one log line, with the client and the time it took.
void log_decision(varden_tool::MtaLogEntry entry, const std::string &client,
                  std::chrono::steady_clock::time_point start) {
    entry.client = client;
    entry.duration_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    log_line(LOG_INFO, "%s", varden_tool::mta_log_line(entry).c_str());
}

sfsistat on_negotiate(SMFICTX *ctx, unsigned long actions, unsigned long steps, unsigned long,
                      unsigned long, unsigned long *actions_out, unsigned long *steps_out,
                      unsigned long *reserved2, unsigned long *reserved3) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_for(ctx);
        if (s == nullptr) return defer(ctx, "out of memory");
        const unsigned long needed = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
        // on_eom needs both rights: adding for our two fields, changing for the removal of forged
        // ones. With one missing the filter could not do its work, so it declines here.
        if ((actions & needed) != needed) {
            log_line(LOG_ERR, "the MTA does not let filters add and change header fields");
            return SMFIS_REJECT;
        }
        *actions_out = needed;
        *reserved2 = 0;
        *reserved3 = 0;
        // Steps we have no use for: the message body above all, so that
        // nothing of it is sent to us or waits for us.
        const unsigned long off = SMFIP_NORCPT | SMFIP_NOBODY | SMFIP_NOUNKNOWN | SMFIP_NODATA |
                                  SMFIP_NOEOH | SMFIP_NR_HDR;
        *steps_out = steps & off;
        // A step stays set only if the MTA offered it and we want it. When SMFIP_NR_HDR survives,
        // the MTA waits for no answer to a header, and on_header must return SMFIS_NOREPLY to keep
        // the two sides in step.
        s->header_reply = (*steps_out & SMFIP_NR_HDR) == 0;
        return SMFIS_CONTINUE;
    });
}

sfsistat on_connect(SMFICTX *ctx, char *hostname, _SOCK_ADDR *hostaddr) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_for(ctx);
        if (s == nullptr) return defer(ctx, "out of memory");
        s->client = address_of(hostaddr);
        s->client_text = address_text(s->client);
        if (s->client.family == 0) {
            log_line(LOG_INFO, "client %s has no IP address: not checked",
                     printable(hostname == nullptr ? "" : hostname).c_str());
            s->trusted = true;
        } else if (g_service->settings->skip.contains(s->client)) {
            s->trusted = true;
            varden_tool::MtaLogEntry entry;
            entry.reason = "network";
            log_decision(entry, s->client_text, std::chrono::steady_clock::now());
        }
        return s->trusted ? SMFIS_ACCEPT : SMFIS_CONTINUE;
    });
}

sfsistat on_helo(SMFICTX *ctx, char *helo) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_of(ctx);
        if (s == nullptr) return SMFIS_CONTINUE;
        // Kept until the next HELO, so every message of the connection is checked with the latest
        // name. It is copied, as the argument belongs to libmilter.
        s->helo = helo == nullptr ? "" : helo;
        return SMFIS_CONTINUE;
    });
}

sfsistat on_envfrom(SMFICTX *ctx, char **argv) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_of(ctx);
        if (s == nullptr) return defer(ctx, "no session");
        s->end_message();
        if (s->trusted) return SMFIS_ACCEPT;
        s->in_message = true;
        std::string sender = envelope_sender(argv != nullptr && argv[0] != nullptr ? argv[0] : "");
        const auto start = std::chrono::steady_clock::now();
        const char *authen = smfi_getsymval(ctx, kAuthenMacro);
        if (authen != nullptr && *authen != '\0') {
            // A client of ours: nothing to check, but what it claims in our
            // name is still removed.
            varden_tool::MtaLogEntry entry;
            entry.helo = s->helo;
            entry.sender = sender;
            entry.reason = "sasl";
            log_decision(entry, s->client_text, start);
            return SMFIS_CONTINUE;
        }
        const Service &service = *g_service;
        CheckPlace place(service.settings->max_checks);
        if (!place.taken) {
            s->in_message = false;
            return defer(ctx, "too many checks at once");
        }
        s->verdict = check_message(service.server, *service.settings, s->client, s->client_text,
                                   s->helo, sender);
        const Verdict &v = s->verdict;
        log_decision(v.log, s->client_text, start);
        // Not checked: an exception of the operator's, or nothing to check;
        // forged fields still go.
        if (!v.checked) return SMFIS_CONTINUE;
        if (v.action == MtaAction::kAccept || v.action == MtaAction::kAddHeaders) {
            s->checked = v.action == MtaAction::kAddHeaders;
            return SMFIS_CONTINUE;
        }
        if (!set_reply(ctx, *v.code, v.reply))
            log_line(LOG_WARNING, "the MTA refused the reply text; it sends its own");
        s->in_message = false;
        return v.action == MtaAction::kReject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
    });
}

sfsistat on_header(SMFICTX *ctx, char *name, char *value) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_of(ctx);
        // This answer was agreed in on_negotiate and holds for each header field, including those
        // skipped below.
        sfsistat next = s == nullptr || s->header_reply ? SMFIS_CONTINUE : SMFIS_NOREPLY;
        if (s == nullptr || !s->in_message || name == nullptr || !is_auth_results_field(name))
            return next;
        // Fields naming other services count too, since smfi_chgheader numbers all fields of one
        // name from 1. With another service's field first and two in our name after it, forged
        // becomes {2, 3}.
        ++s->fields_seen;
        if (value != nullptr && claims_authserv_id(value, g_service->authserv_id)) {
            // Bounds the memory a sender can make us use: 1000 indexes are kept, and the 1001st
            // match sets too_many instead.
            if (s->forged.size() < static_cast<size_t>(kMaxForgedFields))
                s->forged.push_back(s->fields_seen);
            else
                s->too_many = true;
        }
        return next;
    });
}

sfsistat on_eom(SMFICTX *ctx) {
    return guarded(ctx, [&]() -> sfsistat {
        Session *s = session_of(ctx);
        if (s == nullptr || !s->in_message) return SMFIS_CONTINUE;
        if (s->too_many) {
            log_line(LOG_INFO, "client=%s: more than %d Authentication-Results fields in our name",
                     s->client_text.c_str(), kMaxForgedFields);
            set_reply(ctx, varden_tool::mta_reply(varden_tool::MtaReplyKind::kTooManyAuthResults),
                      "Too many Authentication-Results header fields");
            s->end_message();
            return SMFIS_REJECT;
        }
        // From the last to the first: removing one never moves the
        // position of those still to go.
        for (auto it = s->forged.rbegin(); it != s->forged.rend(); ++it) {
            if (smfi_chgheader(ctx, kAuthResults, *it, nullptr) != MI_SUCCESS) {
                s->end_message();
                return defer(ctx, "cannot remove a forged Authentication-Results field");
            }
        }
        if (!s->forged.empty())
            log_line(LOG_INFO, "client=%s: removed %zu Authentication-Results field(s) in our name",
                     s->client_text.c_str(), s->forged.size());
        if (s->checked) {
            std::string results = s->verdict.auth_results, received = s->verdict.received_spf;
            // Each goes to the top; Received-SPF ends up first, like the
            // trace fields above it. Either may be off (-header).
            if ((!results.empty() && smfi_insheader(ctx, 0, kAuthResults, results.data()) != MI_SUCCESS) ||
                (!received.empty() && smfi_insheader(ctx, 0, kReceivedSpf, received.data()) != MI_SUCCESS))
                log_line(LOG_WARNING, "client=%s: the MTA refused our header fields",
                         s->client_text.c_str());
        }
        s->end_message();
        return SMFIS_CONTINUE;
    });
}

// Drops the message but keeps the session, as the client may start another message on the same
// connection.
sfsistat on_abort(SMFICTX *ctx) {
    Session *s = session_of(ctx);
    if (s != nullptr) s->end_message();
    return SMFIS_CONTINUE;
}

sfsistat on_close(SMFICTX *ctx) {
    // Deleting a null pointer does nothing, so a connection that never got a session is fine.
    // Clearing the private data afterwards leaves no dangling pointer behind.
    delete session_of(ctx);
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

}  // namespace

bool milter_register(const Service *service) {
    // Set before smfi_register hands over the callbacks, as they read it without a null check.
    g_service = service;
    static char name[] = "vardenmilter";
    // Zeroed, so the callbacks not set below stay null and libmilter carries on past those steps.
    smfiDesc desc{};
    desc.xxfi_name = name;
    desc.xxfi_version = SMFI_VERSION;
    // Must cover what on_eom does and match the rights that on_negotiate asks for.
    desc.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    desc.xxfi_connect = on_connect;
    desc.xxfi_helo = on_helo;
    desc.xxfi_envfrom = on_envfrom;
    desc.xxfi_header = on_header;
    desc.xxfi_eom = on_eom;
    desc.xxfi_abort = on_abort;
    desc.xxfi_close = on_close;
    desc.xxfi_negotiate = on_negotiate;
    return smfi_register(desc) == MI_SUCCESS;
}

}  // namespace vardenmilter
