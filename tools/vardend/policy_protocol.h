// vardend policy protocol: Postfix's SMTPD access policy requests and the
// action replies, as bytes in and text out (no sockets, no library calls).
//
// What it does: splits the byte stream of one policy connection into
// requests (name=value lines ended by an empty line), keeps the
// attributes the SPF decision reads and ignores every other one, and
// formats the one-attribute reply "action=...", ended by an empty line.
// Owns: every PolicyRequest owns copies of its values; the parser's line
// framer (LineFramer, tools/common/tool_lines.h) owns only the line not
// yet complete.
// Trust: every byte comes from the peer. Any length and any byte value are
// accepted; a line that breaks the protocol (no "=", an empty name, a NUL
// byte) marks its request malformed, and an action never carries a CR, LF
// or NUL whatever the texts put into it hold.
// Limits: kPolicyLineMax bytes of a line and kPolicyRequestMax bytes of a
// request; the bytes beyond are read and dropped, and the request is
// marked too long (it is still answered when its empty line comes); a
// line that breaks both limits reports the one its bytes broke first.
// kPolicyActionMax bytes of an action.
// Errors: none raised; a request carries what was wrong with it (problem)
// so the caller can answer and log it.
#ifndef VARDEN_TOOLS_VARDEND_POLICY_PROTOCOL_H
#define VARDEN_TOOLS_VARDEND_POLICY_PROTOCOL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_lines.h"

namespace vardend {

// One policy request: the attributes the SPF decision reads. An attribute
// given twice keeps its last value.
struct PolicyRequest {
    std::optional<std::string> request;  // "smtpd_access_policy" from Postfix's smtpd
    std::optional<std::string> protocol_state;
    std::optional<std::string> client_address;
    std::optional<std::string> helo_name;
    std::optional<std::string> sender;  // empty: the null reverse-path
    std::optional<std::string> instance;
    std::optional<std::string> sasl_username;
    // Why the request cannot be taken as it stands; empty when it can.
    enum class Problem { kNone, kMalformed, kTooLong };
    Problem problem = Problem::kNone;
    std::string problem_text;  // what was wrong first, for the log
};

// The request stream of one connection. A line ends at LF (a CR before
// the LF is dropped); an empty line ends the request.
class PolicyParser {
  public:
    PolicyParser();
    // Feeds received bytes; each request they complete is appended to
    // `done`, in order.
    void feed(std::string_view bytes, std::vector<PolicyRequest> &done);
    // End of input. A request cut off by it is never answered (Postfix
    // gave up on it); true when one was pending, so the caller can log it.
    bool finish();

  private:
    void count_line(const varden_tool::Line &line);
    void take_attribute(std::string_view line);
    void mark(PolicyRequest::Problem problem, std::string text);

    varden_tool::LineFramer lines_;
    size_t request_bytes_ = 0;  // bytes of the pending request's whole lines
    PolicyRequest pending_;
};

// An action text as it may be sent: CR, LF and NUL become blanks, and the
// text is cut to kPolicyActionMax bytes.
std::string policy_action_text(std::string_view action);

// The reply for an action: "action=<text>\n\n".
std::string format_policy_reply(std::string_view action);

}  // namespace vardend

#endif
