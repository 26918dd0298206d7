// vardend protocol: see protocol.h for the contract.
#include "protocol.h"

#include "daemon_limits.h"

namespace vardend {
namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The text of a line up to its first CR, LF or NUL.
std::string_view cut_line(std::string_view line) {
    size_t end = 0;
    while (end < line.size() && !is_line_end(line[end])) ++end;
    return line.substr(0, end);
}

}  // namespace

void query_apply_line(Query &query, std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "ip") {
        query.ip = std::move(value);
    } else if (key == "helo") {
        query.helo = std::move(value);
    } else if (key == "sender") {
        query.sender = std::move(value);
    } else if (key == "rcpt") {
        query.rcpt = std::move(value);
    } else {
        query.invalid_keys.emplace_back(key);
    }
}

Query parse_datagram(std::string_view bytes) {
    Query query;
    size_t pos = 0;
    while (pos < bytes.size()) {
        std::string_view line = cut_line(bytes.substr(pos));
        query_apply_line(query, line);
        pos += line.size();
        while (pos < bytes.size() && is_line_end(bytes[pos])) ++pos;
    }
    return query;
}

bool ConnectionParser::take_piece() {
    std::string_view line = cut_line(piece_);
    bool ends_request = line.empty();
    if (!ends_request) query_apply_line(pending_, line);
    piece_.clear();
    return ends_request;
}

void ConnectionParser::feed(std::string_view bytes, std::vector<Query> &done) {
    for (char c : bytes) {
        piece_.push_back(c);
        if (c != '\n' && piece_.size() < varden::kDaemonLinePiece) continue;
        if (take_piece()) {
            done.push_back(std::move(pending_));
            pending_ = Query{};
        }
    }
}

Query ConnectionParser::finish() {
    // A last line without its LF still counts; an empty one changes nothing.
    if (!piece_.empty()) take_piece();
    Query last = std::move(pending_);
    pending_ = Query{};
    return last;
}

std::vector<std::string> ConnectionParser::take_invalid_keys() {
    std::vector<std::string> keys = std::move(pending_.invalid_keys);
    pending_.invalid_keys.clear();
    return keys;
}

std::string reply_value(std::string_view value) {
    std::string out(value);
    for (char &c : out)
        if (is_line_end(c)) c = '?';
    return out;
}

std::string reply_value(const char *value) {
    if (value == nullptr) return "(null)";
    return reply_value(std::string_view(value));
}

std::string format_reply(const ReplyFields &f) {
    std::string text;
    switch (f.kind) {
    case ReplyKind::kNoIp:
        text = "result=unknown\nreason=No IP address given\n";
        break;
    case ReplyKind::kNoSender:
        text = "result=unknown\nreason=No sender address given\n";
        break;
    case ReplyKind::kFailed:
        text = "ip=" + reply_value(f.ip) + "\nsender=" + reply_value(f.sender) +
               "\nresult=unknown\nerror=" + reply_value(f.error) + "\n";
        break;
    case ReplyKind::kSucceeded:
        text = "ip=" + reply_value(f.ip) + "\nsender=" + reply_value(f.sender) +
               "\nresult=" + reply_value(f.result) + "\nreason=" + reply_value(f.reason) +
               "\nsmtp_comment=" + reply_value(f.smtp_comment) +
               "\nheader_comment=" + reply_value(f.header_comment) +
               "\nerror=" + reply_value(f.error) + "\n";
        break;
    }
    if (text.size() > varden::kDaemonReplyBuffer - 1) text.resize(varden::kDaemonReplyBuffer - 1);
    return text;
}

}  // namespace vardend
