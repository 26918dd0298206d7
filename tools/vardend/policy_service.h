// vardend policy service: the Postfix policy protocol served on a
// connection.
//
// What it does: a PolicySession turns one connection's bytes into the
// work of each complete request (decide, log, format the reply) for the
// daemon's connection layer, which runs the works and sends the replies;
// PolicyHandler makes a session per connection of a policy listener.
// serve_policy_stream drives one session on blocking descriptors
// (standard input and output under spawn(8)) until end of input.
// Owns: a session owns its parser; the decider and the log are the
// caller's and outlive every session.
// Trust: bytes come from the peer; see policy_protocol.h and
// policy_decision.h.
// Limits: those of the parser (kPolicyLineMax, kPolicyRequestMax);
// serve_policy_stream reads kPolicyReadChunk bytes at a time.
// Errors: a broken request is answered (DUNNO or a deferral) and logged;
// a request cut off by end of input is logged and not answered; a failed
// read or write ends the stream.
#ifndef VARDEN_TOOLS_VARDEND_POLICY_SERVICE_H
#define VARDEN_TOOLS_VARDEND_POLICY_SERVICE_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections.h"
#include "policy_decision.h"
#include "policy_protocol.h"

namespace vardend {

// Where the service's log lines go.
using PolicyLog = std::function<void(const std::string &line)>;
class Metrics;

class PolicySession : public StreamSession {
  public:
    // `metrics` (may be null) counts each check a request ran, by result.
    PolicySession(PolicyDecider &decider, const PolicyLog &log, Metrics *metrics = nullptr)
        : decider_(decider), log_(log), metrics_(metrics) {}
    // Appends the work of each request the bytes complete, in order.
    void feed(std::string_view bytes, std::vector<StreamWork> &done) override;
    // End of input: nothing to answer; a cut-off request is logged.
    void finish(std::vector<StreamWork> &done) override;
    // Postfix never half-closes: end of input means the MTA went away.
    bool answers_after_end() const override { return false; }
    // The decider's deferral for a request it had no worker for in time.
    std::string expired_reply() const override;

  private:
    PolicyDecider &decider_;
    const PolicyLog &log_;
    Metrics *metrics_;
    PolicyParser parser_;
    // This connection's message, shared with its works (which may outlive
    // the session).
    std::shared_ptr<InstanceSlot> slot_ = std::make_shared<InstanceSlot>();
};

class PolicyHandler : public StreamHandler {
  public:
    PolicyHandler(PolicyDecider &decider, PolicyLog log, Metrics *metrics)
        : decider_(decider), log_(std::move(log)), metrics_(metrics) {}
    std::unique_ptr<StreamSession> open_session() override {
        return std::make_unique<PolicySession>(decider_, log_, metrics_);
    }

  private:
    PolicyDecider &decider_;
    const PolicyLog log_;
    Metrics *metrics_;
};

// Answers the requests read from `in` on `out` until end of input or a
// failed read or write.
void serve_policy_stream(int in, int out, PolicyDecider &decider, const PolicyLog &log);

}  // namespace vardend

#endif
