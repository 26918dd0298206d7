// vardend protocol: the key=value request lines and the reply texts.
//
// What it does: turns the bytes of a datagram, or the byte stream of a
// connection, into requests (ip, helo, sender, rcpt), and formats the
// reply texts. No sockets and no library calls: the workers feed bytes in
// and send the text out. The lines are cut by the programs' one framer
// (LineFramer, tools/common/tool_lines.h) under the rules of each kind
// of input, given below; this module reads what the lines say.
// Owns: every Query owns copies of its values; the connection parser's
// framer owns only the part of a line not yet complete (at most
// kDaemonLineMax bytes).
// Trust: every byte comes from an unauthenticated peer. Any length and any
// byte value are accepted; values reach the reply only through
// reply_value, which keeps line breaks and NULs out of it.
// Limits: kDaemonDatagramMax bytes of a datagram (the caller refuses a
// longer one), kDaemonLineMax bytes of a connection line before its LF (a
// longer line is dropped whole and fails its request: it is never split
// into keys), kDaemonReplyBuffer bytes per reply, terminator included
// (values are shortened so that every line of the reply fits).
// Errors: none; a line with an unknown key is recorded in invalid_keys so
// the caller can report it, a line without "=" is ignored.
#ifndef VARDEN_TOOLS_VARDEND_PROTOCOL_H
#define VARDEN_TOOLS_VARDEND_PROTOCOL_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_lines.h"

namespace vardend {

// One request: the four keys, each absent until given.
struct Query {
    std::optional<std::string> ip;
    std::optional<std::string> helo;
    std::optional<std::string> sender;
    std::optional<std::string> rcpt;  // kept, never looked at
    bool trace = false;  // "trace=1": the reply carries the check's trace
    // Set for a datagram: a trace is never sent over UDP (a small datagram
    // must not buy a large reply); a request that asks for one is
    // answered without it, and its reply says why (kTraceRefusedReason).
    bool datagram = false;
    std::vector<std::string> invalid_keys;  // unknown keys, in order
    bool line_too_long = false;  // a line was dropped: the request is refused
};

// Applies one line (already cut at its line end): the key is the text
// before the first "=", the value everything after it; a later value of a
// key replaces the earlier one.
void query_apply_line(Query &query, std::string_view line);

// One datagram is one request. A line ends at LF or NUL, and its text is
// cut at its first CR, as on a connection; empty lines change nothing.
Query parse_datagram(std::string_view bytes);

// The request stream of one connection. A line ends at LF and its text is
// cut at the first CR or NUL. A line of more than kDaemonLineMax bytes
// before its LF is overlong: it is dropped whole and fails its request, so
// no part of it can pass for a line of its own. A line that is empty after
// the cut ends the request; end of input ends the pending one, its last
// line counting without its LF.
class ConnectionParser {
  public:
    ConnectionParser();
    // Feeds received bytes; each request they complete is appended to
    // `done`, in order.
    void feed(std::string_view bytes, std::vector<Query> &done);
    // End of input: completes the pending line and returns the pending
    // request, which is answered even when it is empty.
    Query finish();
    // Hands out the invalid keys of the pending request seen so far, so
    // they are reported as they arrive and a request that never ends does
    // not hold them all.
    std::vector<std::string> take_invalid_keys();

  private:
    void take_line(const varden_tool::Line &line);

    varden_tool::LineFramer lines_;
    Query pending_;
};

// The kinds of reply. kRefused answers a request that was not checked
// because it broke a limit; its reason says which.
enum class ReplyKind { kNoIp, kNoSender, kFailed, kSucceeded, kRefused };

// Texts of a reply; a null pointer is shown as "(null)". kNoIp and
// kNoSender use none of them, kFailed uses ip, sender and error, kRefused
// uses reason.
struct ReplyFields {
    ReplyKind kind = ReplyKind::kNoIp;
    const char *ip = nullptr;
    const char *sender = nullptr;
    const char *result = nullptr;
    const char *reason = nullptr;
    const char *smtp_comment = nullptr;
    const char *header_comment = nullptr;
    const char *error = nullptr;
    // RFC 7208 mode: two more lines after the seven of kSucceeded, the
    // Received-SPF and Authentication-Results values.
    bool header_lines = false;
    const char *received_spf = nullptr;
    const char *authentication_results = nullptr;
    // kSucceeded and kFailed: a last line "trace_refused=" with this text
    // instead of the trace the request asked for.
    const char *trace_refused = nullptr;
};

// Why a datagram that asked for a trace got none.
extern const char kTraceRefusedReason[];

// The trace of a request with trace=1 (kSucceeded and kFailed replies):
// called with the bytes left for it, gives one JSON text of at most that
// many bytes, or "" when none fits.
using TraceText = std::function<std::string(size_t room)>;

// The refusals' reasons.
std::string datagram_too_long_reason();
std::string line_too_long_reason();
// Why a request that waited `seconds` for a worker was answered unchecked.
std::string waited_too_long_reason(int seconds);

// A value as it may appear in a reply: "(null)" for none, and CR, LF and
// NUL shown as "?" so a value can never start a reply line of its own.
std::string reply_value(const char *value);
std::string reply_value(std::string_view value);

// The reply text, at most kDaemonReplyBuffer - 1 bytes, every line of its
// kind present and ended by LF: when the values do not fit, the longest
// ones are cut to one common length. A trace line comes last and takes
// only the room the other lines leave; it is never cut (a cut JSON text
// would not parse), the trace gives a shorter form instead, and the line
// is left out when not even the shortest fits.
std::string format_reply(const ReplyFields &fields, const TraceText &trace = TraceText());

}  // namespace vardend

#endif
