// vardend policy decision: see policy_decision.h for the contract.
#include "policy_decision.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "daemon_limits.h"

namespace vardend {
namespace {

// The cast matters: std::toupper is undefined for negative values, which a plain char above 127
// can have.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An address text as inet_pton reads it: family and bytes.
bool read_address(const std::string &text, int *family, unsigned char *bytes) {
    // `bytes` needs room for 16 bytes; an IPv4 address fills only the first 4. `family` is set
    // even when the text does not parse.
    if (text.find(':') != std::string::npos) {
        *family = AF_INET6;
        return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    }
    *family = AF_INET;
    return inet_pton(AF_INET, text.c_str(), bytes) == 1;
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

// The result name as a text of the process's lifetime (the library's).
const char *static_result_name(const std::string &result) {
    // PolicyDecision::result outlives the outcome it came from, so a pointer into `result` would
    // dangle. The matching library name is returned instead.
    for (SPF_result_t r : varden_tool::kRfc7208Results)
        if (result == SPF_result_rfc7208_name(r)) return SPF_result_rfc7208_name(r);
    return "unknown";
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
    unsigned char bytes[16] = {};
    if (!read_address(address, &family, bytes)) return false;
    for (const auto &n : networks)
        if (varden_tool::network_contains(n, family, bytes)) return true;
    return false;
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

// `checker` is kept by reference and must outlive the decider.
PolicyDecider::PolicyDecider(PolicySettings settings, SpfChecker &checker, size_t capacity,
                             std::chrono::seconds ttl)
    : settings_(std::move(settings)), checker_(checker), memory_(capacity, ttl) {}

std::string PolicyDecider::action_for(const SpfOutcome &o, bool *header) const {
    *header = false;
    // Reject is looked up before defer. With the default settings "fail" gives the 550 reply,
    // while "softfail" is in neither set and gets the header. `header` becomes true only for a
    // PREPEND.
    if (settings_.reject.count(o.result)) return "550 5.7.23 " + reply_text(o);
    if (settings_.defer.count(o.result)) return "451 4.4.3 " + reply_text(o);
    if (o.received_spf.empty()) return kDunno;
    *header = true;
    return "PREPEND " + o.received_spf;
}

PolicyDecision PolicyDecider::check(const PolicyRequest &r, const std::string &client,
                                    std::string *auth_results) {
    std::string helo = r.helo_name.value_or("");
    std::string sender = r.sender.value_or("");
    // RFC 7208 2.3 and 2.4: a HELO name that fails settles the matter
    // (its check is also the cheaper one); otherwise the MAIL FROM
    // identity decides, and for the null sender that identity is
    // postmaster@HELO, the same domain again, so it is checked once.
    SpfOutcome outcome;
    if (sender.empty()) {
        if (helo.empty()) return {kDunno, ""};  // no identity to check
        outcome = checker_.check_mail_from(client, helo, "");
    } else {
        if (!helo.empty()) {
            SpfOutcome h = checker_.check_helo(client, helo);
            // A HELO outcome counts only when its result is in the reject set. Any other, even one
            // listed for deferral, is dropped and MAIL FROM decides.
            if (h.checked && settings_.reject.count(h.result)) outcome = std::move(h);
        }
        if (!outcome.checked) outcome = checker_.check_mail_from(client, helo, sender);
    }
    // The log text does more than inform: decide() does not remember a decision that has one, so
    // the next request for this message checks again.
    if (!outcome.checked)
        return {kDunno, "SPF check failed (" + outcome.error + "); answered DUNNO"};
    bool header = false;
    std::string action = action_for(outcome, &header);
    if (header) *auth_results = outcome.auth_results;
    return {action, "", static_result_name(outcome.result)};
}

PolicyDecision PolicyDecider::decide(const PolicyRequest &r, InstanceMemory::Clock::time_point now) {
    using Problem = PolicyRequest::Problem;
    if (r.problem == Problem::kTooLong)
        return {kDunno, "policy request too long (" + r.problem_text + "); answered DUNNO"};
    if (r.problem == Problem::kMalformed)
        return {kDunno, "malformed policy request (" + r.problem_text + "); answered DUNNO"};
    if (r.request.value_or("") != "smtpd_access_policy")
        return {"451 4.3.5 SPF policy service: not an smtpd_access_policy request",
                "policy request without request=smtpd_access_policy; answered 451 4.3.5"};
    // A client that authenticated is not checked, whatever its address.
    if (!r.sasl_username.value_or("").empty()) return {kDunno, ""};

    std::string client = r.client_address.value_or("");
    int family = 0;
    // Filled only to prove that the text is an address; the text itself is what gets passed on.
    unsigned char bytes[16];
    if (client.empty() || !read_address(client, &family, bytes))
        return {kDunno, "policy request without a client IP address; answered DUNNO"};
    if (policy_address_in(client, settings_.skip)) return {kDunno, ""};

    // The configured state is stored in upper case, so "rcpt" in a request matches as well.
    std::string state = upper(r.protocol_state.value_or(""));
    // Without an instance the key stays empty and nothing is remembered: each such request at the
    // configured state runs its own check.
    std::string instance = r.instance.value_or("");
    // LF cannot occur in a value, so the parts of the key stay apart.
    std::string key = instance.empty() ? "" : instance + "\n" + client + "\n" +
                                              r.helo_name.value_or("") + "\n" +
                                              r.sender.value_or("");
    if (state == settings_.state) {
        if (!key.empty()) {
            // For a second recipient, a remembered "550 ..." is repeated, but a remembered PREPEND
            // becomes DUNNO so the header is not added twice. `result` stays null, as no check
            // ran.
            if (auto memo = memory_.find(key, now)) return {memo->header ? kDunno : memo->action, ""};
        }
        std::string auth_results;
        PolicyDecision d = check(r, client, &auth_results);
        if (!key.empty() && d.log.empty()) {
            PolicyMemo memo;
            memo.action = d.action;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            memo.header = d.action.rfind("PREPEND ", 0) == 0;
            if (memo.header && settings_.auth_results) memo.auth_results = auth_results;
            memory_.store(key, std::move(memo), now);
        }
        return d;
    }
    // The Received-SPF header went in at the check; the second header
    // needs a request of its own, the one at DATA.
    if (state == "DATA" && settings_.auth_results && !key.empty()) {
        // Empty when the message is unknown, expired, was rejected or deferred, or has already had
        // its value taken; the request then falls through to DUNNO.
        std::string ar = memory_.take_auth_results(key, now);
        if (!ar.empty()) return {"PREPEND Authentication-Results: " + ar, ""};
    }
    return {kDunno, ""};
}

}  // namespace vardend
