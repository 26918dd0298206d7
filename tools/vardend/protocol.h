// vardend protocol: the key=value request lines and the reply texts.
//
// What it does: turns the bytes of a datagram, or the byte stream of a
// connection, into requests (ip, helo, sender, rcpt), and formats the four
// reply texts. No sockets and no library calls: the workers feed bytes in
// and send the text out.
// Owns: every Query owns copies of its values; the parsers own only the
// piece of a line not yet complete.
// Trust: every byte comes from an unauthenticated peer. Any length and any
// byte value are accepted; values reach the reply only through
// reply_value, which keeps line breaks and NULs out of it.
// Limits: kDaemonDatagramMax bytes of a datagram (the caller receives no
// more), kDaemonLinePiece characters per piece of a connection line (a
// longer line is handled as several lines), kDaemonReplyBuffer bytes per
// reply, terminator included.
// Errors: none; a line with an unknown key is recorded in invalid_keys so
// the caller can report it, a line without "=" is ignored.
#ifndef VARDEN_TOOLS_VARDEND_PROTOCOL_H
#define VARDEN_TOOLS_VARDEND_PROTOCOL_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardend {

// One request: the four keys, each absent until given.
struct Query {
    std::optional<std::string> ip;
    std::optional<std::string> helo;
    std::optional<std::string> sender;
    std::optional<std::string> rcpt;  // kept, never looked at
    std::vector<std::string> invalid_keys;  // unknown keys, in order
};

// Applies one line (already cut at its line end): the key is the text
// before the first "=", the value everything after it; a later value of a
// key replaces the earlier one.
void query_apply_line(Query &query, std::string_view line);

// One datagram is one request; its lines are separated by any run of CR,
// LF and NUL characters.
Query parse_datagram(std::string_view bytes);

// The request stream of one connection. A line ends at LF and is read in
// pieces of at most kDaemonLinePiece characters; each piece is cut at its
// first CR, LF or NUL, and a piece empty after the cut ends the request.
class ConnectionParser {
  public:
    // Feeds received bytes; each request they complete is appended to
    // `done`, in order.
    void feed(std::string_view bytes, std::vector<Query> &done);
    // End of input: completes the pending piece and returns the pending
    // request, which is answered even when it is empty.
    Query finish();
    // Hands out the invalid keys of the pending request seen so far, so
    // they are reported as they arrive and a request that never ends does
    // not hold them all.
    std::vector<std::string> take_invalid_keys();

  private:
    // Handles one piece; true when it ended the request.
    bool take_piece();

    std::string piece_;
    Query pending_;
};

// The four kinds of reply.
enum class ReplyKind { kNoIp, kNoSender, kFailed, kSucceeded };

// Texts of a reply; a null pointer is shown as "(null)". kNoIp and
// kNoSender use none of them, kFailed uses ip, sender and error.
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
};

// A value as it may appear in a reply: "(null)" for none, and CR, LF and
// NUL shown as "?" so a value can never start a reply line of its own.
std::string reply_value(const char *value);
std::string reply_value(std::string_view value);

// The reply text, cut to kDaemonReplyBuffer - 1 bytes.
std::string format_reply(const ReplyFields &fields);

}  // namespace vardend

#endif
