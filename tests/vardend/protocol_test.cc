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
    auto v = [](const std::optional<std::string> &s) { return s ? "[" + *s + "]" : "-"; };
    std::string out = "ip=" + v(q.ip) + " helo=" + v(q.helo) + " sender=" + v(q.sender) +
                      " rcpt=" + v(q.rcpt);
    for (const auto &k : q.invalid_keys) out += " invalid=[" + k + "]";
    return out;
}

struct DatagramCase {
    const char *name;
    std::string bytes;
    std::string want;
};

TEST(Datagram, Table) {
    const DatagramCase cases[] = {
        {"three LF lines", "ip=192.0.2.1\nhelo=mail.example.org\nsender=user@example.org\n",
         "ip=[192.0.2.1] helo=[mail.example.org] sender=[user@example.org] rcpt=-"},
        {"no final line end", "ip=192.0.2.1\nsender=u@d", "ip=[192.0.2.1] helo=- sender=[u@d] rcpt=-"},
        {"runs of CR LF NUL separate lines", "\r\n\0ip=1.2.3.4\r\n\r\n\0\0sender=a@b\0helo=h\0"s,
         "ip=[1.2.3.4] helo=[h] sender=[a@b] rcpt=-"},
        {"value keeps later =", "sender=a=b\n", "ip=- helo=- sender=[a=b] rcpt=-"},
        {"blanks are kept", "helo= a b \n", "ip=- helo=[ a b ] sender=- rcpt=-"},
        {"empty value is given", "ip=\n", "ip=[] helo=- sender=- rcpt=-"},
        {"later value wins", "ip=1.1.1.1\nip=2.2.2.2\n", "ip=[2.2.2.2] helo=- sender=- rcpt=-"},
        {"keys are case-sensitive", "IP=1.2.3.4\nsender=a@b\n",
         "ip=- helo=- sender=[a@b] rcpt=- invalid=[IP]"},
        {"empty key is invalid", "=x\n", "ip=- helo=- sender=- rcpt=- invalid=[]"},
        {"line without = is ignored", "garbage\nip=1.2.3.4\n", "ip=[1.2.3.4] helo=- sender=- rcpt=-"},
        {"rcpt is stored", "rcpt=r@x\n", "ip=- helo=- sender=- rcpt=[r@x]"},
        {"empty datagram", "", "ip=- helo=- sender=- rcpt=-"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(show(vardend::parse_datagram(c.bytes)), c.want) << c.name;
}

// Runs a whole connection: the requests its lines complete, then the one
// that end of input completes.
std::vector<std::string> run_connection(const std::string &input, size_t chunk) {
    ConnectionParser parser;
    std::vector<Query> done;
    for (size_t off = 0; off < input.size(); off += chunk)
        parser.feed(std::string_view(input).substr(off, chunk), done);
    std::vector<std::string> out;
    for (const auto &q : done) out.push_back(show(q));
    out.push_back("end: " + show(parser.finish()));
    return out;
}

struct ConnectionCase {
    const char *name;
    std::string input;
    std::vector<std::string> want;
};

TEST(Connection, Table) {
    const std::string none = "ip=- helo=- sender=- rcpt=-";
    const std::string long_value(varden::kDaemonLinePiece - 7, 'x');  // "sender=" + this fills a piece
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
        {"a longer line is read in pieces",
         "sender=" + long_value + "tail=1\n",
         {"end: ip=- helo=- sender=[" + long_value + "] rcpt=- invalid=[tail]"}},
        {"a line filling a piece leaves its LF as an empty line",
         "ip=1.1.1.1\nsender=" + long_value + "\nhelo=h\n",
         {"ip=[1.1.1.1] helo=- sender=[" + long_value + "] rcpt=-",
          "end: ip=- helo=[h] sender=- rcpt=-"}},
    };
    for (const auto &c : cases)
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}})
            EXPECT_EQ(run_connection(c.input, chunk), c.want) << c.name << ", chunks of " << chunk;
}

// The keys taken while a request is pending are no longer held by it; the
// rest stay with the request they belong to.
TEST(Connection, InvalidKeysAreTakenAsTheyArrive) {
    using Keys = std::vector<std::string>;
    ConnectionParser parser;
    std::vector<Query> done;
    parser.feed("A=1\nip=1.1.1.1\nB=2\n", done);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(parser.take_invalid_keys(), (Keys{"A", "B"}));
    EXPECT_EQ(parser.take_invalid_keys(), Keys{});
    parser.feed("C=3\n\nD=4\n", done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(show(done[0]), "ip=[1.1.1.1] helo=- sender=- rcpt=- invalid=[C]");
    EXPECT_EQ(show(parser.finish()), "ip=- helo=- sender=- rcpt=- invalid=[D]");
}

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
    };
    for (const auto &c : cases) EXPECT_EQ(vardend::format_reply(c.fields), c.want) << c.name;
}

TEST(Reply, ValueShowsNulAsQuestionMark) {
    EXPECT_EQ(vardend::reply_value(std::string_view("a\0b\r\n", 5)), "a?b??");
    EXPECT_EQ(vardend::reply_value(static_cast<const char *>(nullptr)), "(null)");
}

TEST(Reply, CutAtTheBufferLimit) {
    const size_t limit = varden::kDaemonReplyBuffer - 1;  // room for the terminator
    const std::string head = "ip=1\nsender=s\nresult=fail\nreason=mechanism\nsmtp_comment=";
    for (size_t comment : {limit - head.size() - 100, limit - head.size(), size_t{5000}}) {
        std::string text(comment, 'c');
        ReplyFields f{ReplyKind::kSucceeded, "1", "s", "fail", "mechanism", text.c_str(), "h", "No error"};
        std::string reply = vardend::format_reply(f);
        std::string full = head + text + "\nheader_comment=h\nerror=No error\n";
        EXPECT_EQ(reply, full.substr(0, limit)) << "comment of " << comment;
        EXPECT_LE(reply.size(), limit);
    }
}

}  // namespace
