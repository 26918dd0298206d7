// vardend protocol: see protocol.h for the contract.
#include "protocol.h"

#include <algorithm>

#include "daemon_limits.h"

namespace vardend {
namespace {

// The bytes that may not stand in a reply value.
bool is_value_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// One line of a reply: its key and its value as sent.
struct ReplyLine {
    const char *key;
    std::string value;
};

// Cuts the longest values to one common length so that the whole text,
// keys and line ends included, fits `room` bytes.
void fit_values(std::vector<ReplyLine> &lines, size_t room) {
    // Keys and line ends are never shortened; the values alone share what remains of `room`.
    size_t fixed = 0, total = 0;
    for (const auto &l : lines) {
        fixed += std::char_traits<char>::length(l.key) + 2;  // "=" and LF
        total += l.value.size();
    }
    if (fixed + total <= room) return;
    // Guards the unsigned subtraction: when the fixed part alone exceeds `room`, the budget is 0
    // and every value is emptied.
    size_t budget = room > fixed ? room - fixed : 0;
    // The largest common length `cap` with sum(min(len, cap)) <= budget.
    std::vector<size_t> sizes;
    for (const auto &l : lines) sizes.push_back(l.value.size());
    // In ascending order, each step can ask whether all remaining values fit if cut to the current
    // size. For sizes 10, 50 and 100 with a budget of 100, 10 passes (30 in all), but 50 would
    // need 10 + 2 * 50 = 110. So cap is (100 - 10) / 2 = 45, and the values become 10, 45 and 45
    // bytes.
    std::sort(sizes.begin(), sizes.end());
    size_t cap = 0, below = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        size_t left = sizes.size() - i;  // values of at least sizes[i] bytes
        if (below + sizes[i] * left > budget) {
            // `below` never exceeds the budget here, as the previous round checked a sum at least
            // as large. The division rounds down, so a few bytes may stay unused.
            cap = (budget - below) / left;
            break;
        }
        below += sizes[i];
    }
    for (auto &l : lines)
        if (l.value.size() > cap) l.value.resize(cap);
}

}  // namespace

void query_apply_line(Query &query, std::string_view line) {
    // Only the first "=" splits the line: "helo=a=b" gives the value "a=b". A key with nothing
    // after the "=" is set to an empty string, which differs from an absent one.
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
    } else if (key == "trace") {
        // Any value other than "1" turns the trace off again, even after an earlier "trace=1".
        query.trace = value == "1";
    } else {
        // An empty key, as in "=x", lands here too.
        query.invalid_keys.emplace_back(key);
    }
}

Query parse_datagram(std::string_view bytes) {
    Query query;
    // The whole datagram is at hand, so no line of it can be overlong.
    varden_tool::LineRules rules{bytes.size(), varden_tool::LineRules::Overlong::kDrop,
                                 varden_tool::LineRules::Cr::kCut, varden_tool::LineRules::Nul::kEndsLine};
    varden_tool::for_each_line(bytes, rules,
                               [&query](const varden_tool::Line &line) {
                                   query_apply_line(query, line.text);
                                   return true;
                               });
    return query;
}

ConnectionParser::ConnectionParser()
    : lines_(varden_tool::LineRules{varden::kDaemonLineMax, varden_tool::LineRules::Overlong::kDrop,
                                    varden_tool::LineRules::Cr::kCut, varden_tool::LineRules::Nul::kCut}) {}

// A line of the pending request: an overlong one fails it, any other is
// read as key=value.
void ConnectionParser::take_line(const varden_tool::Line &line) {
    if (line.overlong)
        pending_.line_too_long = true;
    else
        query_apply_line(pending_, line.text);
}

void ConnectionParser::feed(std::string_view bytes, std::vector<Query> &done) {
    varden_tool::Line line;
    while (lines_.next(bytes, &line)) {
        if (line.overlong || !line.text.empty()) {
            take_line(line);
        } else {
            done.push_back(std::move(pending_));
            pending_ = Query{};
        }
    }
}

Query ConnectionParser::finish() {
    // A last line empty after the cut changes nothing (it has no "=").
    varden_tool::Line line;
    if (lines_.finish(&line)) take_line(line);
    Query last = std::move(pending_);
    pending_ = Query{};
    return last;
}

std::vector<std::string> ConnectionParser::take_invalid_keys() {
    std::vector<std::string> keys = std::move(pending_.invalid_keys);
    // A moved-from vector has an unspecified content; clearing it keeps a key from being handed
    // out twice. Keys of requests already completed travel with their Query instead.
    pending_.invalid_keys.clear();
    return keys;
}

std::string datagram_too_long_reason() {
    return "Request too long: at most " + std::to_string(varden::kDaemonDatagramMax) +
           " bytes in a datagram";
}

std::string line_too_long_reason() {
    return "Request line too long: at most " + std::to_string(varden::kDaemonLineMax) +
           " bytes in a line";
}

std::string waited_too_long_reason(int seconds) {
    return "Request not checked: it waited " + std::to_string(seconds) + " s for a worker; try again later";
}

std::string reply_value(std::string_view value) {
    std::string out(value);
    // One byte replaces one byte, so the length stays the same.
    for (char &c : out)
        if (is_value_end(c)) c = '?';
    return out;
}

std::string reply_value(const char *value) {
    if (value == nullptr) return "(null)";
    return reply_value(std::string_view(value));
}

const char kTraceRefusedReason[] = "traces are sent over TCP and UNIX-domain connections only";

std::string format_reply(const ReplyFields &f, const TraceText &trace) {
    std::vector<ReplyLine> lines;
    auto add = [&lines](const char *key, const char *value) { lines.push_back({key, reply_value(value)}); };
    switch (f.kind) {
    case ReplyKind::kNoIp:
    case ReplyKind::kNoSender:
    case ReplyKind::kRefused:
        // Nothing was checked: the reason is all there is to say.
        add("result", "unknown");
        add("reason", f.kind == ReplyKind::kNoIp       ? "No IP address given"
                      : f.kind == ReplyKind::kNoSender ? "No sender address given"
                                                       : f.reason);
        break;
    case ReplyKind::kFailed:
        add("ip", f.ip);
        add("sender", f.sender);
        add("result", "unknown");
        add("error", f.error);
        break;
    case ReplyKind::kSucceeded:
        add("ip", f.ip);
        add("sender", f.sender);
        add("result", f.result);
        add("reason", f.reason);
        add("smtp_comment", f.smtp_comment);
        add("header_comment", f.header_comment);
        add("error", f.error);
        if (f.header_lines) {
            add("received_spf", f.received_spf);
            add("authentication_results", f.authentication_results);
        }
        break;
    }
    if (f.trace_refused != nullptr && (f.kind == ReplyKind::kSucceeded || f.kind == ReplyKind::kFailed))
        add("trace_refused", f.trace_refused);
    fit_values(lines, varden::kDaemonReplyBuffer - 1);
    std::string text;
    for (const auto &l : lines) {
        text += l.key;
        text += '=';
        text += l.value;
        text += '\n';
    }
    constexpr size_t kTraceLine = sizeof "trace=\n" - 1;
    const size_t limit = varden::kDaemonReplyBuffer - 1;
    if (trace && (f.kind == ReplyKind::kSucceeded || f.kind == ReplyKind::kFailed) &&
        text.size() + kTraceLine < limit) {
        std::string json = trace(limit - text.size() - kTraceLine);
        // Whatever the trace gives, it may not break the line or the bound.
        if (!json.empty() && json.size() <= limit - text.size() - kTraceLine &&
            json.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
            text += "trace=";
            text += json;
            text += '\n';
        }
    }
    return text;
}

}  // namespace vardend
