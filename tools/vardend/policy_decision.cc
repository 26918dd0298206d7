// vardend policy decision: see policy_decision.h for the contract.
#include "policy_decision.h"

#include <cctype>
#include <utility>

#include "daemon_limits.h"
#include "mta_checks.h"

namespace vardend {
namespace {

using varden_tool::MtaAction;
using varden_tool::MtaDecision;

// The cast matters: std::toupper is undefined for negative values, which a plain char above 127
// can have.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The text a rejection or deferral shows the client.
std::string reply_text(const SpfOutcome &o) {
    // Prefers the SMTP explanation, then the header comment. The last line makes sure the client
    // sees some text, such as "SPF check result: fail".
    if (!o.smtp_comment.empty()) return o.smtp_comment;
    if (!o.header_comment.empty()) return o.header_comment;
    return "SPF check result: " + o.result;
}

const char kDunno[] = "DUNNO";

// Postfix answers DEFER_IF_PERMIT with its own 450 code; the text's
// enhanced status comes first, as in every other reply of the service.
std::string busy_deferral() {
    const varden_tool::MtaReply &reply = varden_tool::mta_reply(varden_tool::MtaReplyKind::kCheckImpossible);
    return std::string("DEFER_IF_PERMIT ") + reply.status + " SPF check not done in time, try again later";
}

varden_tool::ResultSet result_set(const std::set<std::string> &names) {
    varden_tool::ResultSet set;
    for (const std::string &name : names) set.add(varden_tool::result_named(name));
    return set;
}

const char kReceivedSpfName[] = "Received-SPF: ";

// A check's outcome as the shared decision reads it (the Received-SPF
// value without its field name, which the action puts back).
varden_tool::MtaIdentity identity_of(const SpfOutcome &o, const std::string &client) {
    varden_tool::MtaIdentity identity;
    identity.result = varden_tool::result_named(o.result);
    identity.reply = reply_text(o);
    identity.client = client;
    identity.received_spf = o.received_spf;
    if (identity.received_spf.rfind(kReceivedSpfName, 0) == 0)
        identity.received_spf.erase(0, sizeof kReceivedSpfName - 1);
    identity.auth_results = o.auth_results;
    return identity;
}

// The decision as a policy action, with its result for the metrics (a
// text of the process's lifetime, the library's). With both headers the
// Received-SPF field goes now and Authentication-Results at DATA (one
// header per action); with one, that one goes now.
PolicyDecision policy_answer(const MtaDecision &d) {
    PolicyDecision answer;
    switch (d.action) {
    case MtaAction::kAccept: answer.action = kDunno; break;
    case MtaAction::kAddHeaders:
        answer.action = !d.received_spf.empty() ? "PREPEND " + std::string(kReceivedSpfName) + d.received_spf
                                                : "PREPEND Authentication-Results: " + d.auth_results;
        break;
    case MtaAction::kReject:
    case MtaAction::kDefer: answer.action = varden_tool::mta_reply_line(*d.reply, d.text); break;
    }
    answer.result = d.result == SPF_RESULT_INVALID ? "unknown" : SPF_result_rfc7208_name(d.result);
    return answer;
}

// A decision taken: its part of the log line, the Authentication-Results
// value kept for DATA when it adds headers, and its policy action.
PolicyDecision decided(const MtaDecision &d, varden_tool::MtaLogEntry *entry, std::string *auth_results) {
    entry->action = d.action;
    entry->would = d.would;
    entry->reply = d.reply;
    if (d.action == MtaAction::kAddHeaders) *auth_results = d.auth_results;
    return policy_answer(d);
}

}  // namespace

std::optional<PolicyNetwork> parse_policy_network(const std::string &text) {
    PolicyNetwork n;
    // Host bits are dropped, so 192.0.2.1/24 means 192.0.2.0/24.
    auto fault = varden_tool::read_network(text, false, &n);
    if (fault != varden_tool::NetworkFault::kNone && fault != varden_tool::NetworkFault::kHostBits)
        return std::nullopt;
    return n;
}

bool policy_address_in(const std::string &address, const std::vector<PolicyNetwork> &networks) {
    int family = 0;
    uint8_t bytes[16] = {};
    if (!varden_tool::read_address(address, &family, bytes)) return false;
    for (const auto &n : networks)
        if (varden_tool::network_contains(n, family, bytes)) return true;
    return false;
}

varden_tool::MtaHeaders PolicySettings::header_choice() const {
    if (headers) return *headers;
    return auth_results ? varden_tool::MtaHeaders::kBoth : varden_tool::MtaHeaders::kReceivedSpf;
}

PolicySettings PolicySettings::defaults() {
    PolicySettings s;
    // Both literals are dereferenced untested, so any replacement must be one that
    // parse_policy_network accepts.
    s.skip = {*parse_policy_network("127.0.0.0/8"), *parse_policy_network("::1")};
    return s;
}

InstanceMemory::InstanceMemory(size_t capacity, std::chrono::seconds ttl, size_t max_bytes)
    : capacity_(capacity == 0 ? 1 : capacity), ttl_(ttl), max_bytes_(max_bytes) {}

// The key is held twice (map and order list); the rest is a fair guess at
// what the containers add.
size_t InstanceMemory::entry_bytes(const std::string &key, const PolicyMemo &memo) {
    // A 60-byte key with a 200-byte action and a 100-byte header value counts 120 + 200 + 100 +
    // 128 = 548. The sum is recomputed on erase, so code that changes a stored memo must adjust
    // bytes_ too.
    return 2 * key.size() + memo.action.size() + memo.auth_results.size() + 128;
}

// The caller holds mutex_. The map entry goes last, because the two lines before it still read
// through `it`.
void InstanceMemory::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= entry_bytes(it->first, it->second.memo);
    order_.erase(it->second.order);
    entries_.erase(it);
}

// The caller holds mutex_. Entries are appended when stored and a lookup does not move them, so
// the first one young enough ends the scan. An entry exactly ttl_ old is dropped. Each key in
// order_ must also be in entries_, as the lookup result is used untested.
void InstanceMemory::expire_locked(Clock::time_point now) {
    while (!order_.empty()) {
        auto it = entries_.find(order_.front());
        if (now - it->second.stored < ttl_) break;
        erase_locked(it);
    }
}

// Returns a copy, since another thread may erase the entry once the lock is released. A hit does
// not extend the entry's life.
std::optional<PolicyMemo> InstanceMemory::find(const std::string &key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.memo;
}

void InstanceMemory::store(const std::string &key, PolicyMemo memo, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now);
    auto it = entries_.find(key);
    // Removing the old entry first keeps each key in order_ once and stops its bytes from counting
    // against the new one.
    if (it != entries_.end()) erase_locked(it);
    // Measured before `memo` is moved from below; afterwards its strings could no longer be
    // counted.
    const size_t bytes = entry_bytes(key, memo);
    // With capacity 2 and A, B stored, storing C drops A. The loop also ends when nothing is left,
    // so a memo larger than max_bytes_ is still stored, alone.
    while (!order_.empty() && (entries_.size() >= capacity_ || bytes_ + bytes > max_bytes_))
        erase_locked(entries_.find(order_.front()));
    order_.push_back(key);
    bytes_ += bytes;
    // The list iterator stays valid while other keys come and go, so erase_locked can unlink this
    // key without a search.
    entries_.emplace(key, Entry{std::move(memo), now, std::prev(order_.end())});
}

// Reading and clearing happen under one lock, so two requests for the same key cannot both get the
// value. The entry itself stays, with its action.
std::string InstanceMemory::take_auth_results(const std::string &key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) return "";
    std::string value = std::move(it->second.memo.auth_results);
    // A moved-from string has unspecified content; clearing it makes a second take return empty
    // and keeps entry_bytes in step with bytes_.
    it->second.memo.auth_results.clear();
    bytes_ -= value.size();
    return value;
}

size_t InstanceMemory::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// Entries past their ttl still count until the next find, store or take drops them.
size_t InstanceMemory::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

PolicyDecider::PolicyDecider(PolicySettings settings, SpfChecker &checker, size_t capacity,
                             std::chrono::seconds ttl)
    : settings_(std::move(settings)), checker_(checker), memory_(capacity, ttl),
      busy_action_(settings_.dry_run ? kDunno : busy_deferral()) {
    lists_.reject = result_set(settings_.reject);
    lists_.defer = result_set(settings_.defer);
    if (settings_.helo_reject) lists_.helo_reject = result_set(*settings_.helo_reject);
    if (settings_.helo_defer) lists_.helo_defer = result_set(*settings_.helo_defer);
    lists_.dry_run = settings_.dry_run;
    lists_.headers = settings_.header_choice();
    lists_.reply_template = settings_.reply_template;
}

PolicyDecision PolicyDecider::check(const PolicyRequest &r, const std::string &client,
                                    std::string *auth_results, varden_tool::MtaLogEntry *entry) {
    std::string helo = r.helo_name.value_or("");
    std::string sender = r.sender.value_or("");
    // The operator's exceptions first: a sender domain never checked, a
    // HELO name that names the client.
    if (varden_tool::mta_sender_skipped(settings_.skip_senders, sender)) {
        entry->reason = "skip-sender";
        return {kDunno, ""};
    }
    if (!settings_.skip_helo.empty() && checker_.helo_names_client(settings_.skip_helo, client, helo)) {
        entry->reason = "skip-helo";
        return {kDunno, ""};
    }
    if (sender.empty() && helo.empty()) {  // no identity to check
        entry->reason = "no-identity";
        return {kDunno, ""};
    }
    entry->reason = "checked";
    // A trusted forwarder's client: accepted, its headers the sender's own
    // result with the forwarder named.
    if (!settings_.trusted_forwarders.empty()) {
        std::string forwarder = checker_.trusted_forwarder(settings_.trusted_forwarders, client);
        if (!forwarder.empty()) {
            entry->reason = "trusted-forwarder";
            entry->forwarder = forwarder;
            SpfOutcome o = checker_.check_mail_from(client, helo, sender);
            entry->mail_from_result = o.checked ? o.result : "";
            if (!o.checked) return {kDunno, ""};
            MtaDecision d = varden_tool::mta_decide_forwarded(lists_, identity_of(o, client), forwarder);
            return decided(d, entry, auth_results);
        }
    }
    // RFC 7208 2.3 and 2.4: the HELO identity first (its check is also the
    // cheaper one), and its result decides when the HELO lists say so;
    // otherwise the MAIL FROM identity decides. For the null sender that
    // identity is postmaster@HELO, the same domain again, so it is
    // checked once, as MAIL FROM.
    if (!helo.empty() && !sender.empty()) {
        SpfOutcome h = checker_.check_helo(client, helo);
        // A HELO check that could not run leaves the message to MAIL FROM.
        if (h.checked) {
            entry->helo_result = h.result;
            if (auto d = varden_tool::mta_decide_helo(lists_, identity_of(h, client)))
                return decided(*d, entry, auth_results);
        }
    }
    SpfOutcome outcome = checker_.check_mail_from(client, helo, sender);
    if (!outcome.checked) {
        entry->reason = "error";
        return {kDunno, "SPF check failed (" + outcome.error + "); answered DUNNO"};
    }
    entry->mail_from_result = outcome.result;
    MtaDecision d = varden_tool::mta_decide_mail_from(lists_, identity_of(outcome, client));
    return decided(d, entry, auth_results);
}

namespace {

// The connection's own memory of its message (none without a slot).
std::optional<PolicyMemo> slot_find(InstanceSlot *slot, const std::string &key) {
    if (slot == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->key != key) return std::nullopt;
    return slot->memo;
}

void slot_store(InstanceSlot *slot, const std::string &key, const PolicyMemo &memo) {
    if (slot == nullptr) return;
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->key = key;
    slot->memo = memo;
}

std::string slot_take_auth_results(InstanceSlot *slot, const std::string &key) {
    if (slot == nullptr) return "";
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->key != key) return "";
    return std::exchange(slot->memo.auth_results, std::string());
}

}  // namespace

PolicyDecision PolicyDecider::decide(const PolicyRequest &r, InstanceMemory::Clock::time_point now,
                                     InstanceSlot *slot) {
    using Problem = PolicyRequest::Problem;
    if (r.problem == Problem::kTooLong)
        return {kDunno, "policy request too long (" + r.problem_text + "); answered DUNNO"};
    if (r.problem == Problem::kMalformed)
        return {kDunno, "malformed policy request (" + r.problem_text + "); answered DUNNO"};
    if (r.request.value_or("") != "smtpd_access_policy") {
        const varden_tool::MtaReply &reply = varden_tool::mta_reply(varden_tool::MtaReplyKind::kNotPolicyRequest);
        return {varden_tool::mta_reply_line(reply, "SPF policy service: not an smtpd_access_policy request"),
                std::string("policy request without request=smtpd_access_policy; answered ") +
                    reply.code + " " + reply.status};
    }
    std::string state = upper(r.protocol_state.value_or(""));
    // One client, one form: a mapped address is the IPv4 one in the
    // lists, the checks, the headers and the log.
    std::string client = varden_tool::address_text(r.client_address.value_or(""));
    varden_tool::MtaLogEntry entry;
    entry.client = client;
    entry.helo = r.helo_name.value_or("");
    entry.sender = r.sender.value_or("");
    // A skip is logged once, at the state the check would run at.
    auto skipped = [&](const char *reason) {
        PolicyDecision d{kDunno, ""};
        if (state != settings_.state) return d;
        entry.reason = reason;
        d.record = varden_tool::mta_log_line(entry);
        return d;
    };
    if (!r.sasl_username.value_or("").empty()) return skipped("sasl");

    int family = 0;
    uint8_t bytes[16];
    if (!varden_tool::read_address(client, &family, bytes))
        return {kDunno, "policy request without a client IP address; answered DUNNO"};
    if (policy_address_in(client, settings_.skip)) return skipped("network");

    std::string instance = r.instance.value_or("");
    // LF cannot occur in a value, so the parts of the key stay apart.
    std::string key = instance.empty() ? "" : instance + "\n" + client + "\n" +
                                              r.helo_name.value_or("") + "\n" +
                                              r.sender.value_or("");
    if (state == settings_.state) {
        if (!key.empty()) {
            std::optional<PolicyMemo> memo = slot_find(slot, key);
            if (!memo) memo = memory_.find(key, now);
            if (memo) {
                slot_store(slot, key, *memo);
                return {memo->header ? kDunno : memo->action, ""};
            }
        }
        std::string auth_results;
        const auto start = InstanceMemory::Clock::now();
        PolicyDecision d = check(r, client, &auth_results, &entry);
        entry.duration_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  InstanceMemory::Clock::now() - start)
                                                  .count());
        d.record = varden_tool::mta_log_line(entry);
        if (!key.empty() && d.log.empty()) {
            PolicyMemo memo;
            memo.action = d.action;
            memo.header = d.action.rfind("PREPEND ", 0) == 0;
            if (memo.header && lists_.headers == varden_tool::MtaHeaders::kBoth)
                memo.auth_results = auth_results;
            slot_store(slot, key, memo);
            memory_.store(key, std::move(memo), now);
        }
        return d;
    }
    // The Received-SPF header went in at the check; the second header
    // needs a request of its own, the one at DATA.
    if (state == "DATA" && lists_.headers == varden_tool::MtaHeaders::kBoth && !key.empty()) {
        // Taken from both memories, so it is given once either way.
        std::string ar = slot_take_auth_results(slot, key);
        std::string shared = memory_.take_auth_results(key, now);
        if (ar.empty()) ar = shared;
        if (!ar.empty()) return {"PREPEND Authentication-Results: " + ar, ""};
    }
    return {kDunno, ""};
}

}  // namespace vardend
