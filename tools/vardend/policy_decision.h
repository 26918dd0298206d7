// vardend policy decision: what the SPF policy service answers Postfix.
//
// What it does: takes one parsed policy request and decides its action:
// DUNNO for requests it does not check (a client Postfix already trusts,
// the operator's exceptions: skipped networks, HELO names that name the
// client, sender domains never checked; another protocol state, a broken
// request), a rejection or deferral for the results the operator lists
// (none in a dry run), and otherwise the header to prepend (a trusted
// forwarder's client gets the sender's own result, accepted). Each
// decision also gives its one log line (mta_log_line). Checks follow RFC 7208: the HELO identity, then the MAIL FROM
// identity (postmaster@HELO for the null sender); which result decides,
// and what it comes to, is the MTA decision the milter shares
// (mta_decision.h): a HELO result in the reject or defer list decides at
// once. One message, asked about once per recipient with the same
// instance, gets its header once.
// Owns: its settings and the instance memory; the checker is the caller's.
// Trust: requests come from whoever reaches the policy listener; their
// texts reach actions only through the checker's texts and
// policy_action_text. The remembered outcome of a message is keyed by the
// instance together with client, HELO and sender, so a request cannot
// pick up another message's outcome by naming its instance.
// Limits: those of InstanceMemory (kPolicyInstancesMax entries and
// kPolicyInstanceBytes of keys and texts, each forgotten after
// kPolicyInstanceSeconds).
// Errors: a broken request or a failed check gives DUNNO and a log line
// (Postfix then goes on with its other restrictions); a request that is
// not an smtpd_access_policy request gets a deferral saying so.
// Threads: one decider serves every policy connection: workers decide
// requests at once. Its settings are read only; InstanceMemory's lock
// guards the remembered outcomes; the checker must take checks from
// several threads at once (the library's does: a request of its own on a
// server that is only read).
#ifndef VARDEN_TOOLS_VARDEND_POLICY_DECISION_H
#define VARDEN_TOOLS_VARDEND_POLICY_DECISION_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon_limits.h"
#include "mta_decision.h"
#include "policy_protocol.h"
#include "tool_lists.h"

namespace vardend {

// An IPv4 or IPv6 network (address and prefix length).
using PolicyNetwork = varden_tool::Network;

// Parses "192.0.2.0/24", "::1", "2001:db8::/32" (no length: the host).
std::optional<PolicyNetwork> parse_policy_network(const std::string &text);
// Whether the address text (as Postfix writes client_address) is in one of
// the networks; false for a text that is no address.
bool policy_address_in(const std::string &address, const std::vector<PolicyNetwork> &networks);

struct PolicySettings {
    std::set<std::string> reject{"fail"};  // RFC 7208 result names refused (550)
    std::set<std::string> defer;           // deferred (451)
    // The HELO identity's lists; none: reject and defer.
    std::optional<std::set<std::string>> helo_reject, helo_defer;
    std::vector<PolicyNetwork> skip;       // clients never checked
    varden_tool::DomainList skip_helo;     // HELO names taken when they name the client
    varden_tool::DomainList trusted_forwarders;  // their clients accepted
    varden_tool::DomainList skip_senders;  // sender domains never checked
    std::string state = "RCPT";            // the protocol state the check runs at
    bool auth_results = false;             // an authserv-id is set (the default headers: both)
    std::optional<varden_tool::MtaHeaders> headers;  // none: by auth_results
    bool dry_run = false;                  // never refuse; say what would have been
    std::string reply_template = varden_tool::kMtaDefaultTemplate;
    // The defaults: reject fail, skip 127.0.0.0/8 and ::1, check at RCPT.
    static PolicySettings defaults();
    // The headers added: as set, else both with an authserv-id, else
    // Received-SPF.
    varden_tool::MtaHeaders header_choice() const;
};

// The outcome of one SPF check, as the decision reads it.
struct SpfOutcome {
    bool checked = false;       // false: the check could not run (error says why)
    std::string error;
    std::string result;         // RFC 7208 name: pass, fail, softfail, neutral, none, temperror, permerror
    std::string smtp_comment;   // the explanation for a rejection
    std::string header_comment;
    std::string received_spf;   // the whole "Received-SPF: ..." field
    std::string auth_results;   // the Authentication-Results value (when asked for)
};

// Runs the checks; the real one asks the library, tests give their own.
class SpfChecker {
  public:
    virtual ~SpfChecker() = default;
    virtual SpfOutcome check_helo(const std::string &client, const std::string &helo) = 0;
    // `sender` empty: the null reverse-path (postmaster@HELO).
    virtual SpfOutcome check_mail_from(const std::string &client, const std::string &helo,
                                       const std::string &sender) = 0;
    // Whether `helo`, on the list, names the client (its A/AAAA records).
    virtual bool helo_names_client(const varden_tool::DomainList &, const std::string &,
                                   const std::string &) {
        return false;
    }
    // The first of `forwarders` whose record passes the client; "" for none.
    virtual std::string trusted_forwarder(const varden_tool::DomainList &, const std::string &) {
        return "";
    }
};

// What one message's check came to, for its further requests.
struct PolicyMemo {
    std::string action;        // repeated for every recipient when not a header
    bool header = false;       // the action prepended the Received-SPF header
    std::string auth_results;  // still to prepend at DATA; empty once given
};

// Outcomes of recent messages by key. Thread-safe; bounded: at most
// `capacity` entries and about `max_bytes` of keys and texts (the oldest
// goes first), each forgotten `ttl` after it was stored.
class InstanceMemory {
  public:
    using Clock = std::chrono::steady_clock;
    InstanceMemory(size_t capacity, std::chrono::seconds ttl,
                   size_t max_bytes = varden::kPolicyInstanceBytes);
    std::optional<PolicyMemo> find(const std::string &key, Clock::time_point now);
    void store(const std::string &key, PolicyMemo memo, Clock::time_point now);
    // Takes the pending Authentication-Results value of `key` (once).
    std::string take_auth_results(const std::string &key, Clock::time_point now);
    size_t size() const;
    size_t bytes() const;

  private:
    struct Entry {
        PolicyMemo memo;
        Clock::time_point stored;
        std::list<std::string>::iterator order;
    };
    void expire_locked(Clock::time_point now);
    void erase_locked(std::unordered_map<std::string, Entry>::iterator it);
    static size_t entry_bytes(const std::string &key, const PolicyMemo &memo);

    const size_t capacity_;
    const std::chrono::seconds ttl_;
    const size_t max_bytes_;
    size_t bytes_ = 0;  // entry_bytes of every entry
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // oldest first
};

// The message a policy connection is on, kept by the connection itself:
// no other traffic can evict it, so a message's later requests on the same
// connection (Postfix keeps one per smtpd process) never get a second
// header, however many other messages the shared memory has seen since.
// The shared memory still serves a message whose requests come on a new
// connection. Thread-safe (the connection's requests may run on different
// workers, one after another).
struct InstanceSlot {
    std::mutex mutex;
    std::string key;  // empty: none yet
    PolicyMemo memo;
};

// An action and, when something deserves the operator's attention, a line
// for the log.
struct PolicyDecision {
    std::string action;
    std::string log;
    // The RFC 7208 result of the check this request ran (a text that lives
    // as long as the process, for the metrics); null when none ran.
    const char *result = nullptr;
    // The decision's own line (mta_log_line) when a decision was made;
    // empty for requests that only repeat one or are not decided here.
    std::string record{};
};

class PolicyDecider {
  public:
    PolicyDecider(PolicySettings settings, SpfChecker &checker,
                  size_t capacity, std::chrono::seconds ttl);
    // `slot` (may be null): the connection's own memory of its message.
    PolicyDecision decide(const PolicyRequest &request,
                          InstanceMemory::Clock::time_point now = InstanceMemory::Clock::now(),
                          InstanceSlot *slot = nullptr);
    const PolicySettings &settings() const { return settings_; }
    InstanceMemory &memory() { return memory_; }
    // The action for a request answered unchecked because it waited too
    // long for a worker: a deferral the MTA turns into a refusal only if
    // the message would otherwise be accepted (DEFER_IF_PERMIT), so a later
    // restriction that rejects still does; under dry run nothing is
    // refused, and the request gets DUNNO.
    const std::string &busy_action() const { return busy_action_; }

  private:
    // Runs the checks; a header outcome's Authentication-Results value goes
    // to `auth_results`.
    PolicyDecision check(const PolicyRequest &request, const std::string &client,
                         std::string *auth_results, varden_tool::MtaLogEntry *entry);

    const PolicySettings settings_;
    varden_tool::MtaLists lists_;  // settings_'s lists, as the decision reads them
    SpfChecker &checker_;
    InstanceMemory memory_;
    const std::string busy_action_;
};

}  // namespace vardend

#endif
