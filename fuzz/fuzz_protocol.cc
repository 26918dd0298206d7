/*
 * fuzz_protocol: the daemon's request parsers and reply formatter on any
 * bytes.
 *
 * What it does: the first input byte picks the framing. Datagram: the rest
 * is one datagram, cut to the bytes the daemon reads. Connection: the rest
 * is one connection's byte stream, fed once whole and once in pieces whose
 * sizes the second byte seeds; both feeds must give the same requests,
 * since TCP may split a stream anywhere. Every request found is then
 * formatted as a failed and as a successful reply, which must hold every
 * line of its kind in the fixed order whatever the values hold, end with
 * a line end and stay within the reply limit. Every key a parser reports
 * must start a line of the input, with its value running to that line's
 * end: no part of a long line, or of a line after a bare CR, can pass
 * for a key.
 * Owns: the parsers and requests of one input.
 * Trust: the input is any bytes.
 * Limits: kDaemonDatagramMax, kDaemonLineMax, kDaemonReplyBuffer.
 * Errors: a broken property aborts.
 */
#include "protocol.h"

#include "daemon_limits.h"
#include "fuzz_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using vardend::ConnectionParser;
using vardend::Query;
using vardend::ReplyFields;
using vardend::ReplyKind;

bool has_line_end(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Values and keys of a parsed request never hold a line end.
void check_query(const Query &q) {
    for (const auto *v : {&q.ip, &q.helo, &q.sender, &q.rcpt}) {
        if (!v->has_value()) continue;
        FUZZ_CHECK(!has_line_end(**v), "a value holds a line end");
        FUZZ_CHECK((*v)->size() <= varden::kDaemonLineMax, "a value of %zu bytes", (*v)->size());
    }
    for (const auto &k : q.invalid_keys) FUZZ_CHECK(!has_line_end(k), "a key holds a line end");
}

// Whether `key=value` starts a line of `input` (its start, or after one of
// `breaks`) and the value runs to that line's end (CR, LF, NUL or the end).
// With `whole` unset only the start counts (an unknown key and its "=").
bool starts_a_line(std::string_view input, std::string_view breaks, const std::string &text, bool whole = true) {
    for (size_t at = input.find(text); at != input.npos; at = input.find(text, at + 1)) {
        if (at != 0 && breaks.find(input[at - 1]) == breaks.npos) continue;
        size_t end = at + text.size();
        if (!whole || end == input.size() || has_line_end(input.substr(end, 1))) return true;
    }
    return false;
}

// Every key of a request comes from a line of the input of its own.
void check_keys_from_lines(const Query &q, std::string_view input, std::string_view breaks) {
    const std::pair<const char *, const std::optional<std::string> *> keys[] = {
        {"ip", &q.ip}, {"helo", &q.helo}, {"sender", &q.sender}, {"rcpt", &q.rcpt}};
    for (const auto &[key, value] : keys) {
        if (!value->has_value()) continue;
        FUZZ_CHECK(starts_a_line(input, breaks, std::string(key) + "=" + **value),
                   "key %s does not start a line of the input", key);
    }
    for (const auto &k : q.invalid_keys)
        FUZZ_CHECK(starts_a_line(input, breaks, k + "=", false), "unknown key %s does not start a line",
                   k.c_str());
}

bool same_query(const Query &a, const Query &b) {
    return a.ip == b.ip && a.helo == b.helo && a.sender == b.sender && a.rcpt == b.rcpt &&
           a.invalid_keys == b.invalid_keys && a.line_too_long == b.line_too_long;
}

// A reply is every key of its kind in fixed order, one per line, each
// line ended by LF, within the limit.
void check_reply(const std::string &text, const std::vector<std::string_view> &keys) {
    FUZZ_CHECK(text.size() <= varden::kDaemonReplyBuffer - 1, "reply of %zu bytes", text.size());
    FUZZ_CHECK(text.find('\0') == text.npos, "reply holds a NUL");
    FUZZ_CHECK(!text.empty() && text.back() == '\n', "reply does not end with a line end");
    size_t pos = 0;
    size_t line = 0;
    while (pos < text.size()) {
        FUZZ_CHECK(line < keys.size(), "reply has more than %zu lines", keys.size());
        std::string_view key = keys[line];
        FUZZ_CHECK(std::string_view(text).substr(pos, key.size()) == key, "reply line %zu does not start with %.*s",
                   line, static_cast<int>(key.size()), key.data());
        pos = text.find('\n', pos) + 1;
        line++;
    }
    FUZZ_CHECK(line == keys.size(), "reply has %zu lines, wants %zu", line, keys.size());
}

const char *opt(const std::optional<std::string> &v) { return v.has_value() ? v->c_str() : nullptr; }

void check_replies(const Query &q) {
    ReplyFields f;
    f.ip = opt(q.ip);
    f.sender = opt(q.sender);
    f.error = opt(q.helo);
    f.kind = ReplyKind::kFailed;
    check_reply(vardend::format_reply(f), {"ip=", "sender=", "result=unknown", "error="});
    f.kind = ReplyKind::kSucceeded;
    f.result = opt(q.rcpt);
    f.reason = opt(q.helo);
    f.smtp_comment = opt(q.sender);
    f.header_comment = q.invalid_keys.empty() ? nullptr : q.invalid_keys.back().c_str();
    check_reply(vardend::format_reply(f),
                {"ip=", "sender=", "result=", "reason=", "smtp_comment=", "header_comment=", "error="});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        std::string_view datagram = input.substr(0, varden::kDaemonDatagramMax);
        Query q = vardend::parse_datagram(datagram);
        check_query(q);
        check_keys_from_lines(q, datagram, std::string_view("\n\0", 2));
        check_replies(q);
        return 0;
    }
    if (input.empty()) return 0;
    unsigned seed = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);

    ConnectionParser whole;
    std::vector<Query> all;
    whole.feed(input, all);
    all.push_back(whole.finish());

    ConnectionParser split;
    std::vector<Query> parts;
    fuzz::feed_in_pieces(input, seed, [&](std::string_view piece) { split.feed(piece, parts); });
    parts.push_back(split.finish());

    FUZZ_CHECK(all.size() == parts.size(), "%zu requests whole, %zu in pieces", all.size(), parts.size());
    for (size_t i = 0; i < all.size(); i++) {
        FUZZ_CHECK(same_query(all[i], parts[i]), "request %zu differs when fed in pieces", i);
        check_query(all[i]);
        check_keys_from_lines(all[i], input, "\n");
        check_replies(all[i]);
    }
    return 0;
}
