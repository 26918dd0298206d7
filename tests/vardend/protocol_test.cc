// The daemon's request parsers and reply texts.
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_limits.h"

namespace {

using vardend::ConnectionParser;
using vardend::Query;
using vardend::ReplyFields;
using vardend::ReplyKind;

using namespace std::string_literals;

// One line per query: every key with its value or "-" when absent, then
// the invalid keys.
std::string show(const Query &q) {
    // The brackets keep an empty value apart from an absent one: "ip=" shows as [] and no ip line
    // at all as "-". They also make leading and trailing blanks visible.
    auto v = [](const std::optional<std::string> &s) { return s ? "[" + *s + "]" : "-"; };
    std::string out = "ip=" + v(q.ip) + " helo=" + v(q.helo) + " sender=" + v(q.sender) +
                      " rcpt=" + v(q.rcpt);
    // The flags and invalid keys add text only when set, so a row that expects none of them also
    // fails if one turns up.
    if (q.trace) out += " trace";
    for (const auto &k : q.invalid_keys) out += " invalid=[" + k + "]";
    if (q.line_too_long) out += " too-long";
    return out;
}

// The input is a std::string rather than a C string because some rows hold NUL bytes; those
// literals carry the s suffix, which keeps the full length.
struct DatagramCase {
    const char *name;
    std::string bytes;
    std::string want;
};

TEST(Datagram, Table) {
    // Each row goes through the parser once as a whole datagram. Repeated keys overwrite each
    // other, and this holds for trace too: "trace=1" followed by "trace=yes" ends with the trace
    // off.
    const DatagramCase cases[] = {
        {"three LF lines", "ip=192.0.2.1\nhelo=mail.example.org\nsender=user@example.org\n",
         "ip=[192.0.2.1] helo=[mail.example.org] sender=[user@example.org] rcpt=-"},
        {"no final line end", "ip=192.0.2.1\nsender=u@d", "ip=[192.0.2.1] helo=- sender=[u@d] rcpt=-"},
        {"runs of CR LF NUL separate lines", "\r\n\0ip=1.2.3.4\r\n\r\n\0\0sender=a@b\0helo=h\0"s,
         "ip=[1.2.3.4] helo=[h] sender=[a@b] rcpt=-"},
        // A bare CR cuts the text of its line, as on a connection: what
        // follows it cannot pass for a key of its own.
        {"a bare CR does not start a line", "sender=x@fail.example\rip=127.0.0.1\n",
         "ip=- helo=- sender=[x@fail.example] rcpt=-"},
        {"text after CR is dropped up to the NUL", "ip=1.2.3.4\r\rhelo=h\0sender=s\r"s,
         "ip=[1.2.3.4] helo=- sender=[s] rcpt=-"},
        {"value keeps later =", "sender=a=b\n", "ip=- helo=- sender=[a=b] rcpt=-"},
        {"blanks are kept", "helo= a b \n", "ip=- helo=[ a b ] sender=- rcpt=-"},
        {"empty value is given", "ip=\n", "ip=[] helo=- sender=- rcpt=-"},
        {"later value wins", "ip=1.1.1.1\nip=2.2.2.2\n", "ip=[2.2.2.2] helo=- sender=- rcpt=-"},
        {"keys are case-sensitive", "IP=1.2.3.4\nsender=a@b\n",
         "ip=- helo=- sender=[a@b] rcpt=- invalid=[IP]"},
        {"empty key is invalid", "=x\n", "ip=- helo=- sender=- rcpt=- invalid=[]"},
        {"line without = is ignored", "garbage\nip=1.2.3.4\n", "ip=[1.2.3.4] helo=- sender=- rcpt=-"},
        {"rcpt is stored", "rcpt=r@x\n", "ip=- helo=- sender=- rcpt=[r@x]"},
        {"trace=1 asks for the trace", "trace=1\n", "ip=- helo=- sender=- rcpt=- trace"},
        {"any other trace value does not", "trace=1\ntrace=yes\n", "ip=- helo=- sender=- rcpt=-"},
        {"empty datagram", "", "ip=- helo=- sender=- rcpt=-"},
    };
    // The parser takes the datagram in one call and returns one query, so nothing carries over
    // from row to row.
    for (const auto &c : cases)
        EXPECT_EQ(show(vardend::parse_datagram(c.bytes)), c.want) << c.name;
}

// Runs a whole connection: the requests its lines complete, then the one
// that end of input completes.
std::vector<std::string> run_connection(const std::string &input, size_t chunk) {
    // One parser lives for the whole input, since it must remember an unfinished line and the keys
    // read so far from one feed to the next.
    ConnectionParser parser;
    // feed() appends the requests it completes, so this collects them in order over all the
    // chunks.
    std::vector<Query> done;
    // substr shortens the last piece to what is left. Empty input skips the loop, and only
    // finish() is then called.
    for (size_t off = 0; off < input.size(); off += chunk)
        parser.feed(std::string_view(input).substr(off, chunk), done);
    std::vector<std::string> out;
    for (const auto &q : done) out.push_back(show(q));
    // The "end: " mark tells a request closed by the end of input from one closed by an empty
    // line. finish() gives a query even when nothing is pending, which then shows every key as
    // absent.
    out.push_back("end: " + show(parser.finish()));
    return out;
}

// The wanted list has one entry for each request closed by an empty line and a last one, marked
// "end: ", for what finish() returns.
struct ConnectionCase {
    const char *name;
    std::string input;
    std::vector<std::string> want;
};

TEST(Connection, Table) {
    // What finish() shows when the last request was already closed by its empty line.
    const std::string none = "ip=- helo=- sender=- rcpt=-";
    // The 7 is the length of "sender=", so key and value together come to exactly the limit,
    // without the LF.
    const std::string longest(varden::kDaemonLineMax - 7, 'x');  // "sender=" + this is the longest line
    const ConnectionCase cases[] = {
        {"request then end of input",
         "ip=192.0.2.1\nhelo=h\nsender=u@d\n\n",
         {"ip=[192.0.2.1] helo=[h] sender=[u@d] rcpt=-", "end: " + none}},
        {"two requests on one connection",
         "ip=1.1.1.1\nsender=a@b\n\nip=2.2.2.2\nsender=c@d\n\n",
         {"ip=[1.1.1.1] helo=- sender=[a@b] rcpt=-", "ip=[2.2.2.2] helo=- sender=[c@d] rcpt=-",
          "end: " + none}},
        {"keys are cleared between requests",
         "ip=1.1.1.1\nhelo=h\n\nsender=c@d\n\n",
         {"ip=[1.1.1.1] helo=[h] sender=- rcpt=-", "ip=- helo=- sender=[c@d] rcpt=-", "end: " + none}},
        {"half-closed without the empty line",
         "ip=1.1.1.1\nsender=a@b",
         {"end: ip=[1.1.1.1] helo=- sender=[a@b] rcpt=-"}},
        {"CRLF lines and a CRLF empty line",
         "ip=1.1.1.1\r\nsender=a@b\r\n\r\n",
         {"ip=[1.1.1.1] helo=- sender=[a@b] rcpt=-", "end: " + none}},
        {"text after CR is dropped", "sender=a@b\rtail\n", {"end: ip=- helo=- sender=[a@b] rcpt=-"}},
        {"NUL ends the line text", "ip=1.1.1.1\0junk\n"s, {"end: ip=[1.1.1.1] helo=- sender=- rcpt=-"}},
        {"invalid key reported", "IP=1\n\n", {"ip=- helo=- sender=- rcpt=- invalid=[IP]", "end: " + none}},
        {"empty input", "", {"end: " + none}},
        {"the longest line is one line", "ip=1.1.1.1\nsender=" + longest + "\nhelo=h\n\n",
         {"ip=[1.1.1.1] helo=[h] sender=[" + longest + "] rcpt=-", "end: " + none}},
        {"the longest line with CRLF", "sender=" + longest.substr(1) + "\r\n\n",
         {"ip=- helo=- sender=[" + longest.substr(1) + "] rcpt=-", "end: " + none}},
        // One byte more and the line is dropped whole: no part of it can
        // pass for a key, and it does not end the request early.
        {"a longer line is dropped whole and fails its request",
         "helo=" + longest + "xx" + "ip=127.0.0.1\nsender=u@d\n\nip=2.2.2.2\n\n",
         {"ip=- helo=- sender=[u@d] rcpt=- too-long", "ip=[2.2.2.2] helo=- sender=- rcpt=-", "end: " + none}},
        {"a line one byte over the limit ends nothing", "ip=1.1.1.1\nsender=" + longest + "x\nhelo=h\n",
         {"end: ip=[1.1.1.1] helo=[h] sender=- rcpt=- too-long"}},
        {"an overlong line without its LF at end of input", "ip=1.1.1.1\nsender=" + longest + longest,
         {"end: ip=[1.1.1.1] helo=- sender=- rcpt=- too-long"}},
    };
    // The result must not depend on how the stream is cut. Chunks of 1 split every CRLF and every
    // key, chunks of 7 cut at shifting places, and 100000 hands over several lines and requests in
    // one call.
    for (const auto &c : cases)
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}})
            EXPECT_EQ(run_connection(c.input, chunk), c.want) << c.name << ", chunks of " << chunk;
}

// The keys taken while a request is pending are no longer held by it; the
// rest stay with the request they belong to.
TEST(Connection, InvalidKeysAreTakenAsTheyArrive) {
    using Keys = std::vector<std::string>;
    // Taking the keys early lets a caller deal with them before the request is complete, so that a
    // client that never sends the empty line does not make them pile up.
    ConnectionParser parser;
    std::vector<Query> done;
    // Two complete lines with unknown keys and one with a known key, but no empty line, so the
    // request stays open and done stays empty.
    parser.feed("A=1\nip=1.1.1.1\nB=2\n", done);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(parser.take_invalid_keys(), (Keys{"A", "B"}));
    // The first call moved the keys out, so a second one without new input finds nothing.
    EXPECT_EQ(parser.take_invalid_keys(), Keys{});
    // C comes before the empty line and so belongs to the first request, which still has its ip
    // from the earlier feed. D comes after it and belongs to the next.
    parser.feed("C=3\n\nD=4\n", done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(show(done[0]), "ip=[1.1.1.1] helo=- sender=- rcpt=- invalid=[C]");
    EXPECT_EQ(show(parser.finish()), "ip=- helo=- sender=- rcpt=- invalid=[D]");
}

// The fields are given by position: kind, ip, sender, result, reason, SMTP comment, header
// comment, error, then the RFC 7208 switch and its two header values. Rows may stop early and
// leave the rest at their defaults.
struct ReplyCase {
    const char *name;
    ReplyFields fields;
    std::string want;
};

TEST(Reply, Table) {
    const ReplyCase cases[] = {
        {"no ip", {ReplyKind::kNoIp}, "result=unknown\nreason=No IP address given\n"},
        {"no sender", {ReplyKind::kNoSender, "1.2.3.4"}, "result=unknown\nreason=No sender address given\n"},
        {"failed check",
         {ReplyKind::kFailed, "not-an-ip", "u@d", nullptr, nullptr, nullptr, nullptr, "Unknown SPF error code"},
         "ip=not-an-ip\nsender=u@d\nresult=unknown\nerror=Unknown SPF error code\n"},
        {"failed check, absent texts", {ReplyKind::kFailed},
         "ip=(null)\nsender=(null)\nresult=unknown\nerror=(null)\n"},
        {"succeeded",
         {ReplyKind::kSucceeded, "127.0.0.1", "u@d", "pass", "localhost", "ok", "localhost is always allowed.",
          "No error"},
         "ip=127.0.0.1\nsender=u@d\nresult=pass\nreason=localhost\nsmtp_comment=ok\n"
         "header_comment=localhost is always allowed.\nerror=No error\n"},
        {"succeeded, absent comments",
         {ReplyKind::kSucceeded, "192.0.2.1", "u@d", "none", "none", nullptr, nullptr, "No error"},
         "ip=192.0.2.1\nsender=u@d\nresult=none\nreason=none\nsmtp_comment=(null)\n"
         "header_comment=(null)\nerror=No error\n"},
        {"line breaks in a comment cannot add reply lines",
         {ReplyKind::kSucceeded, "192.0.2.1", "u@d", "fail", "mechanism", "see\r\nresult=pass", "a\nb",
          "No error"},
         "ip=192.0.2.1\nsender=u@d\nresult=fail\nreason=mechanism\nsmtp_comment=see??result=pass\n"
         "header_comment=a?b\nerror=No error\n"},
        {"RFC 7208 mode: the two header values follow",
         {ReplyKind::kSucceeded, "192.0.2.1", "u@d", "pass", "mechanism", nullptr, "h", "No error", true,
          "pass (h) client-ip=192.0.2.1;", "mx; spf=pass (h) smtp.mailfrom=u@d"},
         "ip=192.0.2.1\nsender=u@d\nresult=pass\nreason=mechanism\nsmtp_comment=(null)\n"
         "header_comment=h\nerror=No error\nreceived_spf=pass (h) client-ip=192.0.2.1;\n"
         "authentication_results=mx; spf=pass (h) smtp.mailfrom=u@d\n"},
        {"RFC 7208 mode: absent header values, and no line break in one",
         {ReplyKind::kSucceeded, "192.0.2.1", "u@d", "pass", "mechanism", nullptr, "h", "No error", true,
          "pass\r\nresult=fail", nullptr},
         "ip=192.0.2.1\nsender=u@d\nresult=pass\nreason=mechanism\nsmtp_comment=(null)\n"
         "header_comment=h\nerror=No error\nreceived_spf=pass??result=fail\n"
         "authentication_results=(null)\n"},
    };
    // The whole reply is compared, so the order of the lines and the final LF are checked along
    // with the values.
    for (const auto &c : cases) EXPECT_EQ(vardend::format_reply(c.fields), c.want) << c.name;
}

// The length 5 is given because the text has a NUL inside; built from the bare literal, the view
// would end after "a". The cast gives the null pointer the type const char *, for which the answer
// is a text and not a crash.
TEST(Reply, ValueShowsNulAsQuestionMark) {
    EXPECT_EQ(vardend::reply_value(std::string_view("a\0b\r\n", 5)), "a?b??");
    EXPECT_EQ(vardend::reply_value(static_cast<const char *>(nullptr)), "(null)");
}

// Long values are shortened, never the reply: every line stays, each
// ended by LF, within the limit. The longest values give up bytes first.
TEST(Reply, LongValuesAreShortenedSoEveryLineFits) {
    // The longest reply text that leaves one byte of the buffer free.
    const size_t limit = varden::kDaemonReplyBuffer - 1;  // room for the terminator
    const std::string head = "ip=1\nsender=s\nresult=fail\nreason=mechanism\nsmtp_comment=";
    const std::string tail = "\nheader_comment=h\nerror=No error\n";
    // The room for the comment's value once every other byte of the reply is counted; head ends
    // right after "smtp_comment=".
    const size_t fits = limit - head.size() - tail.size();
    // One byte under, exactly at and one byte over the room find an error of one in either
    // direction; the two large sizes are far beyond it.
    for (size_t comment : {fits - 1, fits, fits + 1, size_t{5000}, size_t{100000}}) {
        std::string text(comment, 'c');
        // Only the pointer from c_str() is handed over, so text must stay alive and unchanged
        // until the reply has been built.
        ReplyFields f{ReplyKind::kSucceeded, "1", "s", "fail", "mechanism", text.c_str(), "h", "No error"};
        std::string reply = vardend::format_reply(f);
        // substr returns the whole text when it is shorter than fits, so the same line covers both
        // the uncut and the cut comments.
        EXPECT_EQ(reply, head + text.substr(0, fits) + tail) << "comment of " << comment;
    }
    // Three long values share the room: each is cut to the same length.
    const std::string big(6000, 'b');
    ReplyFields f{ReplyKind::kSucceeded, "1", big.c_str(), "pass", "mechanism", big.c_str(), big.c_str(), "No error"};
    std::string reply = vardend::format_reply(f);
    EXPECT_LE(reply.size(), limit);
    // Dividing the room by three leaves at most two bytes unused, so the reply is never more than
    // two below the limit.
    EXPECT_GT(reply.size(), limit - 3);
    // The literal is the same reply with its three long values empty; what it leaves of the limit
    // is split evenly, rounding down.
    const size_t cut = (limit - std::string("ip=1\nsender=\nresult=pass\nreason=mechanism\nsmtp_comment=\n"
                                            "header_comment=\nerror=No error\n").size()) / 3;
    const std::string part(cut, 'b');
    // The short values "1", "pass" and "mechanism" come through whole; only the three long ones
    // give up bytes.
    EXPECT_EQ(reply, "ip=1\nsender=" + part + "\nresult=pass\nreason=mechanism\nsmtp_comment=" + part +
                         "\nheader_comment=" + part + "\nerror=No error\n");
    // The failed reply has a different set of lines, and here the ip is one of the long values, so
    // the shortening cannot be tied to the sender or the comments.
    ReplyFields failed{ReplyKind::kFailed, big.c_str(), big.c_str(), nullptr, nullptr, nullptr, nullptr,
                       "Unknown SPF error code"};
    reply = vardend::format_reply(failed);
    EXPECT_LE(reply.size(), limit);
    // 45 is the length of the expected ending: 16 bytes up to and including the LF after
    // "unknown", then 29 for the error line. Change both together if the text changes.
    EXPECT_EQ(reply.substr(reply.size() - 45), "\nresult=unknown\nerror=Unknown SPF error code\n");
}

// The trace line comes last, takes only the room the other lines leave
// and is never cut: what the trace gives is sent whole or not at all.
TEST(Reply, TraceLineTakesTheRoomLeft) {
    const size_t limit = varden::kDaemonReplyBuffer - 1;
    ReplyFields f{ReplyKind::kSucceeded, "1", "s", "pass", "mechanism", "c", "h", "No error"};
    // The reply without a trace serves as the base: adding a trace must leave these bytes as they
    // are and only append to them.
    const std::string plain = vardend::format_reply(f);
    size_t offered = 0;
    // The callback receives the bytes it may use and returns the text. It records the offer so
    // that the arithmetic can be checked afterwards.
    auto json = [&offered](size_t room) {
        offered = room;
        return std::string("{\"kind\":\"check\"}");
    };
    EXPECT_EQ(vardend::format_reply(f, json), plain + "trace={\"kind\":\"check\"}\n");
    // The offer already has the 6 bytes of "trace=" and the closing LF taken off, so a text of
    // exactly that size still fits.
    EXPECT_EQ(offered, limit - plain.size() - 7);  // "trace=" and LF

    // Long values leave less room; the whole reply still fits.
    const std::string big(3000, 'b');
    ReplyFields full{ReplyKind::kSucceeded, "1", "s", "pass", "mechanism", big.c_str(), "h", "No error"};
    // The callback fills the offer to the last byte, so the reply must reach the limit exactly; an
    // offer one byte too small or too large would show.
    std::string reply = vardend::format_reply(full, [](size_t room) { return std::string(room, 'x'); });
    EXPECT_EQ(reply.size(), limit);
    // Finding the comment uncut, and at the place where the lines before it end, shows that the
    // trace took no room from the other values.
    EXPECT_EQ(reply.find("smtp_comment=" + big + "\n"), std::string("ip=1\nsender=s\nresult=pass\nreason=mechanism\n").size());

    // A text longer than offered, or one with a line break, is left out.
    for (const std::string &bad : {std::string(5000, 'x'), std::string("{}\nresult=fail"), std::string()}) {
        // An empty text counts as no trace too. In each case the result equals the plain reply, so
        // not even a bare "trace=" is left behind.
        EXPECT_EQ(vardend::format_reply(f, [&bad](size_t) { return bad; }), plain);
    }
    // Replies without a check carry no trace.
    ReplyFields no_ip{ReplyKind::kNoIp};
    // The flag shows that the callback is not run at all, which the reply text alone could not
    // tell from a result that was thrown away.
    bool called = false;
    EXPECT_EQ(vardend::format_reply(no_ip, [&called](size_t) { called = true; return std::string("{}"); }),
              "result=unknown\nreason=No IP address given\n");
    EXPECT_FALSE(called);
}

TEST(Reply, Refusals) {
    // Kept in a variable because the fields take a pointer into it; c_str() on the temporary would
    // dangle by the time the reply is formatted.
    const std::string reason = vardend::datagram_too_long_reason();
    // ip and sender are set on purpose: a refusal must give only the result and the reason,
    // whatever else the fields hold.
    ReplyFields f{ReplyKind::kRefused, "1", "s", nullptr, reason.c_str()};
    EXPECT_EQ(vardend::format_reply(f),
              "result=unknown\nreason=Request too long: at most 4095 bytes in a datagram\n");
    // This limit is for a single line on a connection, while the one above is for a whole
    // datagram.
    EXPECT_EQ(vardend::line_too_long_reason(), "Request line too long: at most 8191 bytes in a line");
}

}  // namespace
