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

PolicyParser::PolicyParser()
    : lines_(varden_tool::LineRules{varden::kPolicyLineMax, varden_tool::LineRules::Overlong::kDrop,
                                    varden_tool::LineRules::Cr::kStripLast,
                                    varden_tool::LineRules::Nul::kKeep}) {}

// Weighs a line and its LF against both limits. When the line breaks both,
// the limit its bytes broke first is reported: the line's breaks at the
// line's byte kPolicyLineMax + 1, and if the request is over at that byte
// its own broke there or before (a tie counts for the request).
void PolicyParser::count_line(const varden_tool::Line &line) {
    const size_t before = request_bytes_;
    request_bytes_ += line.bytes + 1;
    if (line.overlong && before + varden::kPolicyLineMax + 1 <= varden::kPolicyRequestMax)
        mark(PolicyRequest::Problem::kTooLong,
             "an attribute line over " + std::to_string(varden::kPolicyLineMax) + " bytes");
    else if (request_bytes_ > varden::kPolicyRequestMax)
        mark(PolicyRequest::Problem::kTooLong,
             "a request over " + std::to_string(varden::kPolicyRequestMax) + " bytes");
}

// An attribute line, without its line end.
void PolicyParser::take_attribute(std::string_view line) {
    size_t eq = line.find('=');
    if (line.find('\0') != std::string_view::npos) {
        mark(PolicyRequest::Problem::kMalformed, "a NUL byte in an attribute line");
    } else if (eq == std::string_view::npos) {
        mark(PolicyRequest::Problem::kMalformed, "an attribute line without \"=\"");
    } else if (eq == 0) {
        mark(PolicyRequest::Problem::kMalformed, "an attribute without a name");
    } else if (request_bytes_ <= varden::kPolicyRequestMax) {
        if (auto *slot = policy_slot(pending_, line.substr(0, eq)))
            *slot = std::string(line.substr(eq + 1));
    }
}

void PolicyParser::feed(std::string_view bytes, std::vector<PolicyRequest> &done) {
    varden_tool::Line line;
    while (lines_.next(bytes, &line)) {
        count_line(line);
        if (line.overlong) continue;  // counted and marked; its bytes were never kept
        if (!line.text.empty()) {
            take_attribute(line.text);
            continue;
        }
        done.push_back(std::move(pending_));
        pending_ = PolicyRequest{};
        request_bytes_ = 0;
    }
}

bool PolicyParser::finish() {
    bool pending = request_bytes_ != 0 || lines_.in_line();
    lines_.reset();
    request_bytes_ = 0;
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
