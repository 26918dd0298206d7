// vardend policy service: see policy_service.h for the contract.
#include "policy_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "metrics.h"
#include "tool_lists.h"
#include "tool_write.h"

namespace vardend {
namespace {

constexpr size_t kPolicyReadChunk = 4096;

// The key a request's share of the workers is counted under: its client's
// address bytes, as the connection layer keys a peer (every form of one
// address is one key). A request without a client address is answered
// without a check, and is never held back.
std::string client_key(const PolicyRequest &r) {
    int family = 0;
    uint8_t bytes[16];
    if (!r.client_address || !varden_tool::read_address(*r.client_address, &family, bytes)) return {};
    return std::string(reinterpret_cast<const char *>(bytes), family == AF_INET ? 4 : 16);
}

}  // namespace

void PolicySession::feed(std::string_view bytes, std::vector<StreamWork> &done) {
    std::vector<PolicyRequest> requests;
    parser_.feed(bytes, requests);
    for (auto &r : requests) {
        // The work may run after the session is gone (the connection
        // closed meanwhile): it holds the decider and the log, which live
        // as long as the daemon, not the session.
        PolicyDecider *decider = &decider_;
        const PolicyLog *log = &log_;
        Metrics *metrics = metrics_;
        std::string key = client_key(r);
        done.emplace_back([decider, log, metrics, slot = slot_, r = std::move(r)] {
            auto start = std::chrono::steady_clock::now();
            PolicyDecision d = decider->decide(r, InstanceMemory::Clock::now(), slot.get());
            if (!d.log.empty()) (*log)(d.log);
            if (!d.record.empty()) (*log)(d.record);
            // Only answers that ran a check count as checks (not DUNNO
            // for a trusted client, nor a remembered outcome).
            if (metrics != nullptr && d.result != nullptr)
                metrics->count_reply(d.result, std::chrono::steady_clock::now() - start);
            return format_policy_reply(d.action);
        }, std::move(key));
    }
}

std::string PolicySession::expired_reply() const { return format_policy_reply(decider_.busy_action()); }

void PolicySession::finish(std::vector<StreamWork> &) {
    if (parser_.finish()) log_("policy connection ended inside a request; nothing answered");
}

void serve_policy_stream(int in, int out, PolicyDecider &decider, const PolicyLog &log) {
    PolicySession session(decider, log);
    std::vector<StreamWork> works;
    char buf[kPolicyReadChunk];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        session.feed(std::string_view(buf, static_cast<size_t>(n)), works);
        for (auto &work : works)
            // Standard output may be a pipe as well as a socket; the
            // daemon ignores SIGPIPE.
            if (!varden_tool::write_all(out, work.answer())) return;
        works.clear();
    }
    session.finish(works);
}

}  // namespace vardend
