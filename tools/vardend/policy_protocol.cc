// vardend policy protocol: see policy_protocol.h for the contract.
#include "policy_protocol.h"

#include "daemon_limits.h"

namespace vardend {
namespace {

// The attributes kept; every other name is ignored, as Postfix asks.
std::optional<std::string> *policy_slot(PolicyRequest &r, std::string_view name) {
    // The returned pointer aims into the request passed in, so it holds only until that request is
    // moved away. Names match exactly, byte for byte; a null result makes end_line drop the
    // attribute without marking the request.
    if (name == "request") return &r.request;
    if (name == "protocol_state") return &r.protocol_state;
    if (name == "client_address") return &r.client_address;
    if (name == "helo_name") return &r.helo_name;
    if (name == "sender") return &r.sender;
    if (name == "instance") return &r.instance;
    if (name == "sasl_username") return &r.sasl_username;
    return nullptr;
}

}  // namespace

// Only kTooLong can replace an earlier problem. If a line without "=" marks the request malformed
// and the byte limit is passed later, the request ends as kTooLong with the later text; the
// reverse order leaves kTooLong in place.
void PolicyParser::mark(PolicyRequest::Problem problem, std::string text) {
    // The first problem is the one reported; a too long request stays too
    // long whatever else is wrong with it.
    if (pending_.problem == PolicyRequest::Problem::kNone ||
        (problem == PolicyRequest::Problem::kTooLong &&
         pending_.problem != PolicyRequest::Problem::kTooLong)) {
        pending_.problem = problem;
        pending_.problem_text = std::move(text);
    }
}

// Runs once a non-empty line has its LF. Every path leaves line_ and line_bytes_ reset, because
// feed adds the next line's bytes to them.
void PolicyParser::end_line() {
    if (line_bytes_ > varden::kPolicyLineMax) {
        line_.clear();
        line_bytes_ = 0;
        return;  // already marked; its bytes were never kept
    }
    std::string_view line(line_);
    // Just one CR is removed; an earlier CR stays part of the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    // Tested before the "=" cases, so a NUL in either the name or the value refuses the whole
    // line.
    if (line.find('\0') != std::string_view::npos) {
        mark(PolicyRequest::Problem::kMalformed, "a NUL byte in an attribute line");
    } else if (eq == std::string_view::npos) {
        mark(PolicyRequest::Problem::kMalformed, "an attribute line without \"=\"");
    } else if (eq == 0) {
        // Once the request is over its limit, well-formed lines are no longer stored, though
        // broken ones still pass through mark. Values stored before that point stay.
        mark(PolicyRequest::Problem::kMalformed, "an attribute without a name");
    } else if (request_bytes_ <= varden::kPolicyRequestMax) {
        if (auto *slot = policy_slot(pending_, line.substr(0, eq)))
            *slot = std::string(line.substr(eq + 1));
    }
    line_.clear();
    line_bytes_ = 0;
}

// Chunks may break anywhere: line_, the counters and pending_ carry an unfinished line or request
// over to the next call.
void PolicyParser::feed(std::string_view bytes, std::vector<PolicyRequest> &done) {
    while (!bytes.empty()) {
        size_t lf = bytes.find('\n');
        std::string_view piece = bytes.substr(0, lf);
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);

        if (!piece.empty()) started_ = true;
        // The LF counts towards the request but not towards line_bytes_, so "a=b" with its LF adds
        // 4 here and 3 to the line.
        request_bytes_ += piece.size() + (lf == std::string_view::npos ? 0 : 1);
        if (request_bytes_ > varden::kPolicyRequestMax)
            mark(PolicyRequest::Problem::kTooLong,
                 "a request over " + std::to_string(varden::kPolicyRequestMax) + " bytes");
        // Only a line within the limit is kept; the rest is counted and
        // dropped, so no request can make the parser hold more.
        line_bytes_ += piece.size();
        if (line_bytes_ > varden::kPolicyLineMax) {
            mark(PolicyRequest::Problem::kTooLong,
                 "an attribute line over " + std::to_string(varden::kPolicyLineMax) + " bytes");
            line_.clear();
        } else {
            line_.append(piece);
        }
        if (lf == std::string_view::npos) break;

        // line_bytes_ is tested rather than line_, since line_ is also empty after an overlong
        // line was dropped, and that line must not end the request.
        bool empty_line = line_bytes_ == 0 || (line_bytes_ == 1 && line_ == "\r");
        if (!empty_line) {
            end_line();
            continue;
        }
        line_.clear();
        line_bytes_ = 0;
        // An empty line completes a request even when no attribute came before it.
        done.push_back(std::move(pending_));
        pending_ = PolicyRequest{};
        request_bytes_ = 0;
        started_ = false;
    }
}

bool PolicyParser::finish() {
    // Read before the reset below, which leaves the parser ready for a new stream.
    bool pending = started_;
    line_.clear();
    line_bytes_ = 0;
    request_bytes_ = 0;
    started_ = false;
    pending_ = PolicyRequest{};
    return pending;
}

std::string policy_action_text(std::string_view action) {
    std::string text(action.substr(0, varden::kPolicyActionMax));
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return text;
}

std::string format_policy_reply(std::string_view action) {
    return "action=" + policy_action_text(action) + "\n\n";
}

}  // namespace vardend
