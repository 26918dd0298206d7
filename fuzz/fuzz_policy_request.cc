/*
 * fuzz_policy_request: the Postfix policy request parser, the decision
 * and the action reply on any bytes.
 *
 * What it does: the input is one policy connection's byte stream, fed
 * once whole and once in pieces whose sizes the first byte seeds; both
 * feeds must give the same requests (TCP may split a stream anywhere).
 * Each request is decided with a checker that answers from the request's
 * own texts (no DNS), so hostile values reach the action, which must stay
 * one "action=" line ended by the empty line, within its limit.
 * Owns: the parsers, requests and decider of one input.
 * Trust: the input is any bytes.
 * Limits: kPolicyLineMax, kPolicyRequestMax, kPolicyActionMax.
 * Errors: a broken property aborts.
 */
#include "daemon_limits.h"
#include "fuzz_support.h"
#include "policy_decision.h"
#include "policy_protocol.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using vardend::PolicyRequest;

// Echoes the identity into every text, the way an explanation may.
class EchoChecker : public vardend::SpfChecker {
  public:
    vardend::SpfOutcome check_helo(const std::string &, const std::string &helo) override {
        return outcome(helo);
    }
    vardend::SpfOutcome check_mail_from(const std::string &, const std::string &helo,
                                        const std::string &sender) override {
        return outcome(sender.empty() ? helo : sender);
    }

  private:
    static vardend::SpfOutcome outcome(const std::string &text) {
        static const char *const results[] = {"pass", "fail", "softfail", "neutral", "none",
                                              "temperror", "permerror"};
        vardend::SpfOutcome o;
        o.checked = !text.empty() && text[0] != 'x';
        o.error = text;
        o.result = results[text.size() % 7];
        o.smtp_comment = text;
        o.header_comment = text;
        o.received_spf = "Received-SPF: " + o.result + " (" + text + ")";
        o.auth_results = "fuzz; spf=" + o.result + " smtp.mailfrom=" + text;
        return o;
    }
};

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\n\0", 2)) == s.npos; }

void check_request(const PolicyRequest &r) {
    for (const auto *v : {&r.request, &r.protocol_state, &r.client_address, &r.helo_name, &r.sender,
                          &r.instance, &r.sasl_username}) {
        if (!v->has_value()) continue;
        FUZZ_CHECK(clean(**v), "a value holds LF or NUL");
        FUZZ_CHECK((*v)->size() <= varden::kPolicyLineMax, "a value of %zu bytes", (*v)->size());
    }
}

bool same(const PolicyRequest &a, const PolicyRequest &b) {
    return a.request == b.request && a.protocol_state == b.protocol_state &&
           a.client_address == b.client_address && a.helo_name == b.helo_name && a.sender == b.sender &&
           a.instance == b.instance && a.sasl_username == b.sasl_username && a.problem == b.problem &&
           a.problem_text == b.problem_text;
}

void check_reply(const std::string &reply) {
    FUZZ_CHECK(reply.compare(0, 7, "action=") == 0, "reply does not start with action=");
    FUZZ_CHECK(reply.size() >= 9 && reply.compare(reply.size() - 2, 2, "\n\n") == 0,
               "reply does not end with its empty line");
    std::string_view text(reply.data() + 7, reply.size() - 9);
    FUZZ_CHECK(text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos,
               "action holds CR, LF or NUL");
    FUZZ_CHECK(text.size() <= varden::kPolicyActionMax, "action of %zu bytes", text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);

    vardend::PolicyParser whole;
    std::vector<PolicyRequest> all;
    whole.feed(input, all);
    bool whole_pending = whole.finish();

    vardend::PolicyParser split;
    std::vector<PolicyRequest> parts;
    fuzz::feed_in_pieces(input, seed, [&](std::string_view piece) { split.feed(piece, parts); });
    FUZZ_CHECK(split.finish() == whole_pending, "end of input differs when fed in pieces");
    FUZZ_CHECK(all.size() == parts.size(), "%zu requests whole, %zu in pieces", all.size(), parts.size());

    EchoChecker checker;
    vardend::PolicySettings settings = vardend::PolicySettings::defaults();
    settings.auth_results = true;
    settings.defer = {"temperror"};
    vardend::PolicyDecider decider(settings, checker, 4, std::chrono::seconds(60));
    for (size_t i = 0; i < all.size(); i++) {
        FUZZ_CHECK(same(all[i], parts[i]), "request %zu differs when fed in pieces", i);
        check_request(all[i]);
        vardend::PolicyDecision d = decider.decide(all[i]);
        check_reply(vardend::format_policy_reply(d.action));
        FUZZ_CHECK(decider.memory().size() <= 4, "memory holds %zu entries", decider.memory().size());
    }
    return 0;
}
