// vardend as a Postfix policy service. A real Postfix (tests/mta) asks it
// about every recipient of sessions that swaks opens from
// documentation-range clients; the protocol's edge cases go to the
// listener directly. Names: tests/dns/zones/policy.zone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decision_log.h"
#include "mta/postfix_fixture.h"
#include "support/launch.h"
#include "system/tools_run.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;
using namespace std::string_literals;

// Ends in a newline, so further attribute lines can be appended directly. Requests that need
// another protocol state, such as the MAIL row in EdgeCases, have to spell out their own head.
const std::string kRequestHead = "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n";

// One policy request as Postfix's smtpd sends it at RCPT.
std::string rcpt_request(const std::string &client, const std::string &helo,
                         const std::string &sender, const std::string &extra = "") {
    // The instance value is a hash of all four arguments, so equal arguments give the same
    // instance and look like one message asked about again, while a changed sender or extra line
    // gives a new one. The extra text must be empty or whole lines that end in a newline: the last
    // newline here is the empty line that ends the request, and after an unfinished line it would
    // only finish that line.
    return kRequestHead + "client_address=" + client + "\nclient_name=unknown\nhelo_name=" + helo +
           "\nsender=" + sender + "\nrecipient=r@rcpt.example\nrecipient_count=0\ninstance=" +
           std::to_string(std::hash<std::string>()(client + helo + sender + extra)) + "\n" + extra +
           "\n";
}

// The answer expected where vardend gives no verdict of its own, such as for a loopback or
// authenticated client. The empty line is part of the reply and ends it, so replies can be joined
// with + to describe a whole connection.
const std::string kDunno = "action=DUNNO\n\n";

// vardend with a policy TCP listener, and a Postfix asking it at RCPT
// (%PORT% in further main.cf lines: the listener's port).
class PolicyRig {
  public:
    // Picks the port, starts vardend and waits for its listener, and only then starts Postfix, so
    // the service is there before the first session. With tcp false no port is chosen and no
    // restriction is added: the caller's main_cf must name the service itself. With tcp false and
    // no arguments no daemon is started at all, which is what the spawn(8) test needs.
    explicit PolicyRig(std::vector<std::string> vardend_args, std::vector<std::string> main_cf = {},
                       std::vector<std::string> master_cf = {}, bool tcp = true) {
        if (tcp) {
            port_ = vdt::free_port();
            vardend_args.push_back("--policy-port=" + std::to_string(port_));
            // Inserted before the loop below runs, so its own placeholder is filled in along with
            // those in the caller's lines.
            main_cf.insert(main_cf.begin(), "smtpd_recipient_restrictions = check_policy_service "
                                            "inet:127.0.0.1:%PORT%");
            for (auto &line : main_cf) {
                // Replaces the first placeholder in each line only; 6 is the length of %PORT%. A
                // line that names the port twice would keep the second one as text.
                size_t at = line.find("%PORT%");
                if (at != std::string::npos) line.replace(at, 6, std::to_string(port_));
            }
        }
        // With tcp true the list holds at least the --policy-port argument by now, so a daemon is
        // always started in that case.
        if (!vardend_args.empty()) {
            vardend_ = std::make_unique<vdt::Daemon>(vardend_args);
            // Matches the start of the line only, so the first listener reported is enough. A test
            // that depends on one particular socket waits for that socket's full line as well.
            ready_ = vardend_->wait_for_stderr("Accepting connections on ");
        } else {
            ready_ = true;
        }
        postfix_ = std::make_unique<mta::Postfix>(mta::PostfixOptions{main_cf, master_cf});
    }
    bool ready() const { return ready_ && postfix_->ok(); }
    // The daemon may be missing, so its standard error is added only when there is one; the
    // Postfix error is always there to add.
    std::string why() const {
        return (vardend_ ? vardend_->err() : std::string()) + postfix_->error();
    }
    mta::Postfix &postfix() { return *postfix_; }
    // Null when the rig started no daemon, as in StdioUnderSpawn, so a test of that kind must not
    // read its log through this pointer.
    vdt::Daemon *vardend() { return vardend_.get(); }
    // Stays 0 when the rig was built with tcp false.
    int port() const { return port_; }

    // One session; the transcript.
    std::string send(const std::string &client, const std::string &helo, const std::string &from,
                     const std::string &to, bool whole = true) {
        // Several recipients go in one comma-separated string and share one message. With whole
        // false the session quits after RCPT, so nothing is queued even if the recipient is
        // accepted; tests that expect a refusal use this and leave those recipients out of their
        // delivery counts.
        std::vector<std::string> args{"--helo", helo, "--from", from, "--to", to};
        if (!whole) {
            args.push_back("--quit-after");
            args.push_back("RCPT");
        }
        return postfix_->swaks(client, args).out;
    }

  private:
    int port_ = 0;
    std::unique_ptr<vdt::Daemon> vardend_;
    bool ready_ = false;
    // Declared after vardend_, so it is destroyed first, while the daemon that Postfix asks still
    // exists.
    std::unique_ptr<mta::Postfix> postfix_;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The delivered copy for one recipient.
const mta::Message *copy_for(const std::vector<mta::Message> &messages, const std::string &rcpt) {
    // Compares the first Delivered-To field only. The pointer returned points into the caller's
    // vector, so it is good only as long as that vector lives unchanged; null means no copy for
    // this recipient.
    for (const auto &m : messages) {
        auto to = m.fields("Delivered-To");
        if (!to.empty() && to[0] == rcpt) return &m;
    }
    return nullptr;
}

// The default actions through Postfix: fail refused at RCPT with the
// domain's explanation, every other result a header, once per message.
TEST(PostfixPolicy, DefaultActions) {
    // No options beyond the policy port that the rig adds, so the built-in actions are what is
    // tested.
    PolicyRig rig({});
    ASSERT_TRUE(rig.ready()) << rig.why();

    std::string forged = rig.send("192.0.2.99", "client.example", "a@forged.policy.test",
                                  "one@rcpt.example", false);
    EXPECT_TRUE(has(forged, "<** 550 5.7.23 <one@rcpt.example>: Recipient address rejected: "
                            "forged.policy.test never sends from 192.0.2.99"))
        << forged;

    // One message with three recipients makes Postfix ask three times at RCPT. The loop further
    // down checks that each copy still carries a single Received-SPF header.
    std::string three = rig.send("192.0.2.10", "mx.permit.policy.test", "a@permit.policy.test",
                                 "r1@rcpt.example,r2@rcpt.example,r3@rcpt.example");
    EXPECT_TRUE(has(three, "<-  250 2.0.0 Ok: queued")) << three;
    // A DNS failure gives a temperror, which is accepted and only noted in the header unless
    // --policy-defer names it, as the next test does.
    std::string servfail = rig.send("192.0.2.10", "mx.permit.policy.test",
                                    "a@servfail.policy.test", "r4@rcpt.example");
    EXPECT_TRUE(has(servfail, "<-  250 2.0.0 Ok: queued")) << servfail;
    // The null sender: the HELO name is the domain checked, as postmaster.
    std::string bounce = rig.send("192.0.2.10", "mx.permit.policy.test", "<>", "r5@rcpt.example");
    EXPECT_TRUE(has(bounce, "<-  250 2.0.0 Ok: queued")) << bounce;
    std::string forged_bounce = rig.send("192.0.2.10", "helo.forged.policy.test", "<>",
                                         "r6@rcpt.example", false);
    EXPECT_TRUE(has(forged_bounce, "<** 550 5.7.23 <r6@rcpt.example>: Recipient address rejected: "
                                   "helo.forged.policy.test never sends from 192.0.2.10"))
        << forged_bounce;

    // Five copies: r1, r2 and r3 from the first message, r4 from the SERVFAIL sender and r5 from
    // the null sender. The two refused recipients quit at RCPT and add none.
    auto messages = rig.postfix().delivered(5);
    ASSERT_EQ(messages.size(), 5u) << rig.postfix().log();
    for (const char *rcpt : {"r1@rcpt.example", "r2@rcpt.example", "r3@rcpt.example"}) {
        const mta::Message *m = copy_for(messages, rcpt);
        ASSERT_NE(m, nullptr) << rcpt;
        auto spf = m->fields("Received-SPF");
        ASSERT_EQ(spf.size(), 1u) << m->text;
        // rfind with position 0 looks only at the start of the text, so the result word must come
        // first; the space after it keeps a longer word from matching.
        EXPECT_EQ(spf[0].rfind("pass ", 0), 0u) << spf[0];
        EXPECT_TRUE(has(spf[0], "client-ip=192.0.2.10;")) << spf[0];
        EXPECT_TRUE(has(spf[0], "envelope-from=\"a@permit.policy.test\";")) << spf[0];
    }
    const mta::Message *temp = copy_for(messages, "r4@rcpt.example");
    ASSERT_NE(temp, nullptr);
    ASSERT_EQ(temp->fields("Received-SPF").size(), 1u) << temp->text;
    EXPECT_EQ(temp->fields("Received-SPF")[0].rfind("temperror ", 0), 0u) << temp->text;
    const mta::Message *null = copy_for(messages, "r5@rcpt.example");
    ASSERT_NE(null, nullptr);
    ASSERT_EQ(null->fields("Received-SPF").size(), 1u) << null->text;
    EXPECT_EQ(null->fields("Received-SPF")[0].rfind("pass ", 0), 0u) << null->text;
    // With no sender address to show, the header names postmaster at the HELO name, which proves
    // which identity was checked.
    EXPECT_TRUE(has(null->fields("Received-SPF")[0], "postmaster@mx.permit.policy.test")) << null->text;
}

// --policy-defer: a SERVFAIL domain deferred with 451 4.7.24.
TEST(PostfixPolicy, TemperrorDeferredWhenAsked) {
    PolicyRig rig({"--policy-defer=temperror"});
    ASSERT_TRUE(rig.ready()) << rig.why();
    std::string t = rig.send("192.0.2.10", "mx.permit.policy.test", "a@servfail.policy.test",
                             "r@rcpt.example", false);
    EXPECT_TRUE(has(t, "<** 451 4.7.24 <r@rcpt.example>: Recipient address rejected: ")) << t;
    // A HELO name whose check is a temperror defers as well, before the
    // sender (who would pass) is checked.
    std::string helo = rig.send("192.0.2.10", "servfail.policy.test", "a@permit.policy.test",
                                "h@rcpt.example", false);
    EXPECT_TRUE(has(helo, "<** 451 4.7.24 <h@rcpt.example>: Recipient address rejected: ")) << helo;
    // The same through the policy socket: the reply is the HELO check's.
    Connection conn = Connection::tcp(rig.port());
    ASSERT_TRUE(conn.connected());
    conn.send(rcpt_request("192.0.2.10", "servfail.policy.test", "a@permit.policy.test"));
    // Reads one reply while the connection stays open, so the end of the connection is not needed
    // to mark the end of the reply.
    std::string reply = vdt::read_policy_replies(conn, 1);
    EXPECT_EQ(reply.rfind("action=451 4.7.24 ", 0), 0u) << reply;
    // The text names the HELO domain. The sender's domain is permit.policy.test, so a reply about
    // the sender would not contain this name.
    EXPECT_TRUE(has(reply, "servfail.policy.test")) << reply;
}

// --policy-path: Postfix (as its own user) reaches the UNIX socket that
// vardend gave to it.
TEST(PostfixPolicy, UnixSocketOwnedForPostfix) {
    vdt::TempDir dir;
    // Postfix connects as its own user, which must be able to pass through this directory to reach
    // the socket.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.file("policy.sock");
    // The last argument turns the TCP listener off, so the rig adds no restriction of its own and
    // the unix: line given here is the only way Postfix can reach vardend.
    PolicyRig rig({"--policy-path=" + path, "--pathuser=postfix", "--pathmode=600"},
                  {"smtpd_recipient_restrictions = check_policy_service unix:" + path}, {}, false);
    // The rig waited only for the start of an Accepting line; this one names the path, so the
    // socket's owner and mode can be read below.
    ASSERT_TRUE(rig.vardend()->wait_for_stderr("Accepting connections on " + path + "\n"))
        << rig.vardend()->err();
    ASSERT_TRUE(rig.ready()) << rig.why();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("postfix")->pw_uid);
    // The mask drops the file type bits and keeps the permission bits. With mode 600 only the
    // owner can connect, so the session below works only if the owner was set to postfix too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string t = rig.send("192.0.2.99", "client.example", "a@forged.policy.test", "r@rcpt.example",
                             false);
    EXPECT_TRUE(has(t, "<** 550 5.7.23 <r@rcpt.example>: Recipient address rejected: "
                       "forged.policy.test never sends from 192.0.2.99"))
        << t;
}

// A chrooted smtpd (Debian's default) sees only its queue folder: the
// policy socket goes inside it, where main.cf names it relative to the
// queue (check_policy_service unix:private/varden-policy).
TEST(PostfixPolicy, ChrootedSmtpdReachesSocketInsideTheQueue) {
    mta::PostfixOptions options{{"smtpd_recipient_restrictions = check_policy_service unix:private/varden-policy"},
                                {}};
    options.chroot_smtpd = true;
    // Built by hand rather than with PolicyRig, which starts vardend first: here the socket lies
    // inside Postfix's queue folder, whose path is known only once the fixture exists.
    mta::Postfix postfix(options);
    ASSERT_TRUE(postfix.ok()) << postfix.error();
    // The y is the chroot column of master.cf. Without this check the test could pass with an
    // smtpd that is not chrooted and prove nothing.
    ASSERT_TRUE(has(vdt::read_file(postfix.dir() + "/etc/master.cf"), "inet  n       -       y       -       -       smtpd"));
    // The same socket under two names: vardend, outside the chroot, takes the full path, while
    // smtpd sees it as private/varden-policy below its queue.
    const std::string path = postfix.dir() + "/queue/private/varden-policy";
    vdt::Daemon vardend({"--policy-path=" + path, "--pathuser=postfix", "--pathmode=600"});
    ASSERT_TRUE(vardend.wait_for_stderr("Accepting connections on " + path + "\n")) << vardend.err();
    std::string t = postfix.swaks("192.0.2.99", {"--helo", "client.example", "--from", "a@forged.policy.test",
                                                 "--to", "r@rcpt.example", "--quit-after", "RCPT"})
                        .out;
    EXPECT_TRUE(has(t, "<** 550 5.7.23 <r@rcpt.example>: Recipient address rejected: "
                       "forged.policy.test never sends from 192.0.2.99"))
        << t << postfix.log();
    std::string pass = postfix.swaks("192.0.2.10", {"--helo", "mx.permit.policy.test", "--from",
                                                    "a@permit.policy.test", "--to", "r@rcpt.example"})
                           .out;
    EXPECT_TRUE(has(pass, "<-  250 2.0.0 Ok: queued")) << pass << postfix.log();
}

// --policy-stdio under Postfix's spawn(8): one vardend per policy
// connection, its standard input and output the connection. spawn runs it
// as the user nobody, so it runs a copy that user can execute.
TEST(PostfixPolicy, StdioUnderSpawn) {
    const std::string vardend = vt::reachable_copy(VARDEND_PATH);
    vt::Launch l = vt::launch_for(vardend, vardend, {"--policy-stdio"});
    std::string command = "argv=" + l.path;
    // Starts at 1 because l.path already stands in the place of argv[0]. The words are joined with
    // plain spaces, so an argument that holds a space would be split.
    for (size_t i = 1; i < l.argv.size(); ++i) command += " " + l.argv[i];
    // No arguments and no TCP listener, so the rig runs no daemon; spawn starts vardend when smtpd
    // connects to private/spfpolicy. Failure messages therefore print the Postfix log.
    PolicyRig rig({}, {"smtpd_recipient_restrictions = check_policy_service unix:private/spfpolicy"},
                  {"spfpolicy unix - n n - 0 spawn user=nobody " + command}, false);
    ASSERT_TRUE(rig.ready()) << rig.why();
    std::string forged = rig.send("192.0.2.99", "client.example", "a@forged.policy.test",
                                  "r1@rcpt.example", false);
    EXPECT_TRUE(has(forged, "<** 550 5.7.23 <r1@rcpt.example>: Recipient address rejected: "
                            "forged.policy.test never sends from 192.0.2.99"))
        << forged << rig.postfix().log();
    // An IPv6 client this time, whose address must appear in quotes in the header checked below,
    // unlike the IPv4 address in DefaultActions.
    std::string two = rig.send("2001:db8::10", "mx.permit.policy.test", "a@permit.policy.test",
                               "r2@rcpt.example,r3@rcpt.example");
    EXPECT_TRUE(has(two, "<-  250 2.0.0 Ok: queued")) << two << rig.postfix().log();
    auto messages = rig.postfix().delivered(2);
    ASSERT_EQ(messages.size(), 2u) << rig.postfix().log();
    for (const auto &m : messages) {
        auto spf = m.fields("Received-SPF");
        ASSERT_EQ(spf.size(), 1u) << m.text;
        EXPECT_TRUE(has(spf[0], "client-ip=\"2001:db8::10\";")) << spf[0];
    }
}

// An Authentication-Results value as python3-authres reads it: the
// authserv-id, then method, result and properties of each result.
std::string parse_authres(const std::string &value) {
    const char *script =
        "import sys, authres\n"
        "h = authres.AuthenticationResultsHeader.parse('Authentication-Results: ' + sys.argv[1])\n"
        "print(h.authserv_id)\n"
        "for r in h.results:\n"
        "    print(r.method, r.result, ' '.join(p.type + '.' + p.name + '=' + p.value for p in r.properties))\n";
    mta::CommandRun run = mta::run_command({"/usr/bin/python3", "-c", script, value});
    // A value that cannot be parsed gives a text no test expects, so the comparison fails and
    // shows the parser's error.
    return run.status == 0 ? run.out : "parse failed: " + run.err;
}

// --authserv-id: the Authentication-Results header as well, prepended at
// DATA (one header per action), once per message like Received-SPF.
TEST(PostfixPolicy, AuthenticationResultsAtData) {
    // The rig still adds its RCPT restriction, so Postfix asks the same listener at both stages:
    // once for each recipient at RCPT, then at DATA. The placeholder in this line gets the same
    // port.
    PolicyRig rig({"--authserv-id=mx.policy.test"},
                  {"smtpd_data_restrictions = check_policy_service inet:127.0.0.1:%PORT%"});
    ASSERT_TRUE(rig.ready()) << rig.why();
    std::string t = rig.send("192.0.2.10", "mx.permit.policy.test", "a@permit.policy.test",
                             "r1@rcpt.example,r2@rcpt.example");
    EXPECT_TRUE(has(t, "<-  250 2.0.0 Ok: queued")) << t;
    auto messages = rig.postfix().delivered(2);
    ASSERT_EQ(messages.size(), 2u) << rig.postfix().log();
    for (const auto &m : messages) {
        ASSERT_EQ(m.fields("Received-SPF").size(), 1u) << m.text;
        auto ar = m.fields("Authentication-Results");
        ASSERT_EQ(ar.size(), 1u) << m.text;
        EXPECT_EQ(parse_authres(ar[0]), "mx.policy.test\nspf pass smtp.mailfrom=a@permit.policy.test\n")
            << ar[0];
    }
}

// The operator's settings through Postfix: the HELO list of its own
// before MAIL FROM, RFC 7372's reply codes with the text template, a HELO
// name that names the client, and a trusted forwarder. Each decision is
// one log line, read back here.
TEST(PostfixPolicy, OperatorSettings) {
    // Both identities have their own lists: a HELO softfail is refused here, while for the sender
    // only fail and permerror are. Temperror is deferred and so belongs to neither refusal list.
    PolicyRig rig({"--policy-helo-reject=fail,softfail", "--policy-reject=fail,permerror",
                   "--policy-defer=temperror", "--policy-skip-helo=.permit.policy.test",
                   "--policy-trusted-forwarders=fwd.policy.test",
                   "--policy-reply-text=SPF %{result} (client %{client}): %{explanation}"});
    ASSERT_TRUE(rig.ready()) << rig.why();
    struct Case {
        const char *name, *client, *helo, *from, *rcpt;
        // Also decides how far the session goes: a reply that contains "queued" makes the loop
        // below send the whole message, any other one makes it quit after RCPT.
        std::string reply;  // part of the transcript
    };
    const Case cases[] = {
        {"a HELO softfail refused before the sender, who passes", "192.0.2.10", "soft-helo.policy.test",
         "a@permit.policy.test", "r1@rcpt.example",
         "<** 550 5.7.1 <r1@rcpt.example>: Recipient address rejected: SPF softfail (client 192.0.2.10): "},
        {"fail", "192.0.2.99", "client.example", "a@forged.policy.test", "r2@rcpt.example",
         "<** 550 5.7.23 <r2@rcpt.example>: Recipient address rejected: SPF fail (client 192.0.2.99): "
         "forged.policy.test never sends from 192.0.2.99"},
        {"permerror", "192.0.2.10", "client.example", "a@perm.policy.test", "r3@rcpt.example",
         "<** 550 5.7.24 <r3@rcpt.example>: Recipient address rejected: SPF permerror (client 192.0.2.10): "},
        {"temperror", "192.0.2.10", "client.example", "a@servfail.policy.test", "r4@rcpt.example",
         "<** 451 4.7.24 <r4@rcpt.example>: Recipient address rejected: SPF temperror (client 192.0.2.10): "},
        {"a listed HELO name that names the client: not checked", "192.0.2.10", "mx.permit.policy.test",
         "a@forged.policy.test", "r5@rcpt.example", "<-  250 2.0.0 Ok: queued"},
        {"the same HELO name from another address: checked (and its HELO fails)", "192.0.2.11",
         "mx.permit.policy.test", "a@forged.policy.test", "r6@rcpt.example", "<** 550 5.7.23 <r6@rcpt.example>"},
        {"a trusted forwarder's client: accepted", "192.0.2.50", "client.example", "a@forged.policy.test",
         "r7@rcpt.example", "<-  250 2.0.0 Ok: queued"},
    };
    for (const Case &c : cases) {
        std::string t = rig.send(c.client, c.helo, c.from, c.rcpt, c.reply.find("queued") != std::string::npos);
        EXPECT_TRUE(has(t, c.reply)) << c.name << "\n" << t;
    }
    // Only r5 (skipped HELO name) and r7 (trusted forwarder) are accepted; the other five rows end
    // in a refusal or a deferral.
    auto messages = rig.postfix().delivered(2);
    ASSERT_EQ(messages.size(), 2u) << rig.postfix().log();
    const mta::Message *skipped = copy_for(messages, "r5@rcpt.example");
    ASSERT_NE(skipped, nullptr);
    // No check was run for this message, so there is no result to put in a header.
    EXPECT_TRUE(skipped->fields("Received-SPF").empty()) << skipped->text;
    const mta::Message *forwarded = copy_for(messages, "r7@rcpt.example");
    ASSERT_NE(forwarded, nullptr);
    ASSERT_EQ(forwarded->fields("Received-SPF").size(), 1u) << forwarded->text;
    // The sender's own result, the forwarder named: never a pass.
    EXPECT_EQ(forwarded->fields("Received-SPF")[0].rfind("fail (trusted forwarder fwd.policy.test; ", 0), 0u)
        << forwarded->text;

    const std::string log = rig.vardend()->err();
    // A dash stands for an identity that was not checked. The HELO refusal has it for
    // mailfrom_result because the softfail settled the answer before the sender's turn, and the
    // skipped row has it for helo_result.
    const std::vector<std::pair<const char *, vdl::Fields>> lines = {
        {"HELO refusal", {{"client", "192.0.2.10"}, {"helo", "soft-helo.policy.test"},
                          {"from", "<a@permit.policy.test>"}, {"helo_result", "softfail"},
                          {"mailfrom_result", "-"}, {"action", "reject"}, {"code", "550"},
                          {"status", "5.7.1"}, {"reason", "checked"}}},
        {"fail", {{"client", "192.0.2.99"}, {"mailfrom_result", "fail"}, {"status", "5.7.23"}}},
        {"skipped HELO", {{"client", "192.0.2.10"}, {"helo", "mx.permit.policy.test"},
                          {"reason", "skip-helo"}, {"action", "accept"}, {"helo_result", "-"}}},
        {"forwarder", {{"client", "192.0.2.50"}, {"reason", "trusted-forwarder"},
                       {"forwarder", "fwd.policy.test"}, {"mailfrom_result", "fail"}, {"action", "accept"}}},
    };
    vdl::expect_decisions(log, lines);
}

// --policy-dry-run: nothing refused, the header and the log say what
// would have been; --policy-header picks the fields.
TEST(PostfixPolicy, DryRunAndHeaderChoice) {
    struct Case {
        // Each row needs at least two arguments, since the second one labels its failures in the
        // trace below.
        std::vector<std::string> args;
        size_t received_spf, auth_results;
    };
    // The two numbers are how many Received-SPF and Authentication-Results headers the delivered
    // message must have. With an authserv-id and no --policy-header both are written; the last row
    // writes neither, so there only the log shows the verdict.
    const Case cases[] = {
        {{"--policy-dry-run", "--authserv-id=mx.policy.test"}, 1, 1},
        {{"--policy-dry-run", "--policy-header=received-spf", "--authserv-id=mx.policy.test"}, 1, 0},
        {{"--policy-dry-run", "--policy-header=authentication-results", "--authserv-id=mx.policy.test"}, 0, 1},
        {{"--policy-dry-run", "--policy-header=none"}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        // The DATA restriction gives vardend a second request for the same message, which it needs
        // to add the Authentication-Results header, as one answer carries one header.
        PolicyRig rig(c.args, {"smtpd_data_restrictions = check_policy_service inet:127.0.0.1:%PORT%"});
        ASSERT_TRUE(rig.ready()) << rig.why();
        // A sender that would normally be refused, sent as a whole message: the dry run must let
        // it through to the queue.
        std::string t = rig.send("192.0.2.99", "client.example", "a@forged.policy.test", "r@rcpt.example");
        EXPECT_TRUE(has(t, "<-  250 2.0.0 Ok: queued")) << t;
        auto messages = rig.postfix().delivered(1);
        ASSERT_EQ(messages.size(), 1u) << rig.postfix().log();
        auto spf = messages[0].fields("Received-SPF");
        auto ar = messages[0].fields("Authentication-Results");
        ASSERT_EQ(spf.size(), c.received_spf) << messages[0].text;
        ASSERT_EQ(ar.size(), c.auth_results) << messages[0].text;
        if (!spf.empty()) {
            EXPECT_EQ(spf[0].rfind("fail (dry run: would reject; ", 0), 0u) << spf[0];
        }
        if (!ar.empty()) {
            EXPECT_EQ(parse_authres(ar[0]), "mx.policy.test\nspf fail smtp.mailfrom=a@forged.policy.test\n")
                << ar[0];
            // The parser's output above leaves out the comment in brackets, so the dry-run note
            // has to be looked for in the raw value.
            EXPECT_TRUE(has(ar[0], "spf=fail (dry run: would reject)")) << ar[0];
        }
        // The action is accept although the code and status are those of a refusal: the log keeps
        // what would have been sent next to what was done.
        EXPECT_FALSE(vdl::find_decision(rig.vardend()->err(), {{"action", "accept"},
                                                               {"would", "reject"},
                                                               {"code", "550"},
                                                               {"status", "5.7.23"}})
                         .empty())
            << rig.vardend()->err();
    }
}

// The listener directly: what Postfix would never send, and what it does
// send in ways a parser can get wrong.
class PolicyListener : public ::testing::Test {
  protected:
    // One daemon serves every test of the suite. The outcome of the wait is stored instead of
    // asserted here, and SetUp turns it into a failure that shows the daemon's standard error.
    static void SetUpTestSuite() {
        port_ = vdt::free_port();
        daemon_ = new vdt::Daemon({"--policy-port=" + std::to_string(port_)});
        ready_ = daemon_->wait_for_stderr("Accepting connections on " + std::to_string(port_) + "\n");
    }
    static void TearDownTestSuite() { delete daemon_; }
    void SetUp() override { ASSERT_TRUE(ready_) << daemon_->err(); }

    static int port_;
    static vdt::Daemon *daemon_;
    static bool ready_;
};
int PolicyListener::port_ = 0;
vdt::Daemon *PolicyListener::daemon_ = nullptr;
bool PolicyListener::ready_ = false;

// Built during static initialisation from kRequestHead, so it must stay below that constant in the
// same source file. Every use sends identical bytes, the instance value included, so repeats count
// as the same message.
const std::string kForged = rcpt_request("192.0.2.99", "client.example", "a@forged.policy.test");
// The bare reply from the listener; the "Recipient address rejected" wording in the tests above is
// added by Postfix.
const std::string kForgedReply =
    "action=550 5.7.23 forged.policy.test never sends from 192.0.2.99\n\n";

struct EdgeCase {
    const char *name;
    std::vector<std::string> pieces;  // sent one at a time, with a pause between
    // Also sets how many replies are read, one for each empty line in it, so every expected reply
    // must be written with its closing empty line.
    std::string want;                 // everything the connection answers
    std::string want_log;             // a line the daemon logs ("" none)
};

TEST_F(PolicyListener, EdgeCases) {
    std::string many;
    std::string many_replies;
    for (int i = 0; i < 50; ++i) {
        many += kForged;
        many_replies += kForgedReply;
    }
    // One string for each byte of the request, so the daemon has to put attribute names, values
    // and the closing empty line together across reads.
    std::vector<std::string> bytewise;
    for (char c : kForged) bytewise.emplace_back(1, c);
    // The long-line and binary rows send a good request after the bad one: the bad one gets DUNNO
    // and a log line, and the connection must still be in step for the next. The binary row needs
    // the s suffix, as a plain literal would be cut at its NUL byte. In the last row the
    // unfinished request gets no reply, only a log line.
    const EdgeCase cases[] = {
        {"a request split across many reads", bytewise, kForgedReply, ""},
        {"fifty requests on one connection", {many}, many_replies, ""},
        {"an authenticated client", {rcpt_request("192.0.2.99", "client.example", "a@forged.policy.test",
                                                  "sasl_method=plain\nsasl_username=alice\n")},
         kDunno, ""},
        {"a loopback client", {rcpt_request("127.0.0.1", "client.example", "a@forged.policy.test")},
         kDunno, ""},
        {"another protocol state",
         {"request=smtpd_access_policy\nprotocol_state=MAIL\nclient_address=192.0.2.99\n"
          "sender=a@forged.policy.test\n\n"},
         kDunno, ""},
        {"a line of 100000 bytes, then a good request",
         {kRequestHead + "ccert_subject=" + std::string(100000, 'x') + "\n\n", kForged},
         kDunno + kForgedReply, "policy: policy request too long (an attribute line over 8192 bytes)"},
        {"binary bytes", {"request=smtpd_access_policy\n\x01\xff\x00zz\n\n"s, kForged},
         kDunno + kForgedReply, "policy: malformed policy request (a NUL byte in an attribute line)"},
        {"no request attribute", {"client_address=192.0.2.99\nsender=a@forged.policy.test\n\n"},
         "action=451 4.3.5 SPF policy service: not an smtpd_access_policy request\n\n",
         "policy: policy request without request=smtpd_access_policy"},
        {"end of input inside a request", {kForged, "request=smtpd_access_policy\nsender=a@b"},
         kForgedReply, "policy: policy connection ended inside a request"},
    };
    for (const auto &c : cases) {
        // Held in an optional so that reset() can close it before the log is checked. The row that
        // ends inside a request depends on this, since the daemon can report it only after the
        // client has closed.
        std::optional<Connection> open_conn(Connection::tcp(port_));
        Connection &conn = *open_conn;
        ASSERT_TRUE(conn.connected()) << c.name;
        int one = 1;
        // Turns off the delay that joins small writes, so with the 2 ms pause the pieces tend to
        // arrive separately instead of as one block.
        setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const auto &piece : c.pieces) {
            conn.send(piece);
            if (c.pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // As Postfix does: the replies are read before the connection
        // closes (the service drops the requests of a client that left).
        size_t replies = 0;
        // Counts the empty lines that end replies, stepping past both newlines each time: kDunno +
        // kForgedReply gives 2, and the fifty-request row gives 50.
        for (size_t at = c.want.find("\n\n"); at != std::string::npos; at = c.want.find("\n\n", at + 2)) ++replies;
        EXPECT_EQ(vdt::read_policy_replies(conn, replies), c.want) << c.name;
        open_conn.reset();
        if (!c.want_log.empty()) {
            EXPECT_TRUE(daemon_->wait_for_stderr(c.want_log)) << c.name << "\n" << daemon_->err();
        }
    }
}

// The metrics count the checks policy requests ran, by result, and not
// the answers that needed none.
TEST(PolicyListenerMetrics, ChecksAreCountedByResult) {
    const int port = vdt::free_port(), metrics = vdt::free_port();
    vdt::Daemon d({"--policy-port=" + std::to_string(port), "--metrics-port=" + std::to_string(metrics)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(port) + "\n")) << d.err();
    // Differs from kForged only by the login name, which alone must turn the refusal into DUNNO
    // without a check.
    std::string sasl = rcpt_request("192.0.2.99", "client.example", "a@forged.policy.test",
                                    "sasl_username=alice\n");
    EXPECT_EQ(vdt::ask_policy(Connection::tcp(port), kForged + sasl + kForged),
              kForgedReply + kDunno + kForgedReply);
    // The same message twice: one check, the second answer remembered.
    std::string text;
    // The counter may not show at once, so the page is fetched up to 50 times until it does. The
    // 100 ms pause follows only an empty answer.
    for (int tries = 0; tries < 50 && text.find("vardend_checks_total{result=\"fail\"}") == std::string::npos;
         ++tries) {
        text = vdt::ask_stream(Connection::tcp(metrics), "GET /metrics HTTP/1.0\r\n\r\n");
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The newline after the 1 makes the value exact: without it, 10 or 12 would match too.
    EXPECT_NE(text.find("vardend_checks_total{result=\"fail\"} 1\n"), std::string::npos) << text;
    // The authenticated request was answered without a check, so it must not show up as a pass.
    EXPECT_EQ(text.find("vardend_checks_total{result=\"pass\"}"), std::string::npos) << text;
}

// --policy-stdio by itself: replies on standard output, nothing else
// there or on standard error, and the end at end of input.
TEST(PolicyStdio, AnswersStandardInputAndEnds) {
    // The input ends right after the third request. All three replies must still be written before
    // the program exits with status 0.
    vt::ProgramRun run = vt::run_program(VARDEND_PATH, "vardend", {"--policy-stdio"},
                                         kForged + rcpt_request("127.0.0.1", "h", "a@b") + kForged);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kForgedReply + kDunno + kForgedReply);
    EXPECT_EQ(run.err, "");
}

// Under spawn(8) a policy process may be told to stop while its
// connection is open: it must not wait for the end of input.
TEST(PolicyStdio, StopSignalEndsItMidConnection) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // The child takes the read end as its standard input and drops its own copy of the write end,
    // leaving the test as the one that decides when the input ends.
    vdt::Daemon d({"--policy-stdio"}, [&in] {
        dup2(in[0], 0);
        close(in[1]);
    });
    close(in[0]);
    ASSERT_EQ(write(in[1], kForged.data(), kForged.size()), static_cast<ssize_t>(kForged.size()));
    // Seeing the reply first proves that the process is up and serving an open connection when the
    // signal comes.
    EXPECT_TRUE(d.wait_for_stdout(kForgedReply)) << d.out() << d.err();
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    d.wait_exit();
    // Signal 0 only asks whether the process exists. An exited process that has not been collected
    // still counts as existing, so this has to come after wait_exit.
    EXPECT_NE(kill(d.pid(), 0), 0) << "still running after SIGTERM";
    // Kept open until now on purpose: closing it earlier would end the input, and the exit could
    // no longer be credited to the signal.
    close(in[1]);
}

}  // namespace
