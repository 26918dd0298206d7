// The header texts of the RFC 7208 mode as their readers get them: the
// Authentication-Results line of `vardenask -rfc7208` read by python3-
// authres (the parser mail filters use). Names of tests/dns/zones/
// headers.zone, served by the loopback DNS server.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dns/query_log.h"
#include "system/tools_run.h"

namespace {

// What python3-authres reads in each header line: one description per
// line. The reader runs outside any test wrapper (valgrind is for our
// programs, not for Python), from a file of the lines.
std::vector<std::string> authres_read(const std::string &header_lines) {
    char path[] = "/tmp/varden-authres.XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    const bool written = write(fd, header_lines.data(), header_lines.size()) ==
                         static_cast<ssize_t>(header_lines.size());
    close(fd);
    EXPECT_TRUE(written);
    const std::string command =
        std::string("/usr/bin/python3 '") + VARDEN_AUTHRES_READ + "' < '" + path + "'";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    unlink(path);
    return vt::lines_of(out);
}

struct AskCase {
    const char *name;
    std::vector<std::string> args;  // besides -rfc7208 -name=mx.example.net
    const char *received;           // the Received-SPF line
    const char *read;               // what authres reads in the Authentication-Results line
};

#define PASS_BY(domain, ip) "(mx.example.net: domain of " domain " designates " ip " as permitted sender)"

TEST(HeadersSystem, VardenaskAuthResultsParse) {
    VT_REQUIRE_TEST_DNS();
    const AskCase cases[] = {
        {"pass", {"-ip=192.0.2.1", "-sender=u@ip4.headers.test", "-helo=mail.headers.test"},
         "Received-SPF: pass " PASS_BY("ip4.headers.test", "192.0.2.1")
         " client-ip=192.0.2.1; envelope-from=\"u@ip4.headers.test\"; helo=mail.headers.test;"
         " receiver=mx.example.net; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         "id=mx.example.net | spf=pass smtp.mailfrom=u@ip4.headers.test"},
        {"fail", {"-ip=198.51.100.1", "-sender=u@ip4.headers.test", "-helo=mail.headers.test"},
         "Received-SPF: fail (mx.example.net: domain of ip4.headers.test does not designate "
         "198.51.100.1 as permitted sender) client-ip=198.51.100.1; envelope-from=\"u@ip4.headers.test\";"
         " helo=mail.headers.test; receiver=mx.example.net; identity=mailfrom; mechanism=all;",
         "id=mx.example.net | spf=fail smtp.mailfrom=u@ip4.headers.test"},
        {"permerror", {"-ip=192.0.2.1", "-sender=u@badrecord.headers.test"},
         "Received-SPF: permerror (mx.example.net: error in processing during lookup of domain of "
         "badrecord.headers.test: Invalid CIDR length) client-ip=192.0.2.1;"
         " envelope-from=\"u@badrecord.headers.test\"; receiver=mx.example.net; identity=mailfrom;"
         " problem=\"Invalid CIDR length\";",
         "id=mx.example.net | spf=permerror smtp.mailfrom=u@badrecord.headers.test"},
        // The sender of the forgery: its keys stay inside one quoted value.
        {"sender forges keys",
         {"-ip=192.0.2.1", "-sender=x; client-ip=203.0.113.9; helo=evil@ip4.headers.test"},
         "Received-SPF: pass " PASS_BY("ip4.headers.test", "192.0.2.1")
         " client-ip=192.0.2.1; envelope-from=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\";"
         " receiver=mx.example.net; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         "id=mx.example.net | spf=pass smtp.mailfrom=x; client-ip=203.0.113.9; helo=evil@ip4.headers.test"},
        {"sender forges a result", {"-ip=192.0.2.1", "-sender=x; spf=pass smtp.mailfrom=y@ip4.headers.test"},
         "Received-SPF: pass " PASS_BY("ip4.headers.test", "192.0.2.1")
         " client-ip=192.0.2.1; envelope-from=\"x; spf=pass smtp.mailfrom=y@ip4.headers.test\";"
         " receiver=mx.example.net; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         "id=mx.example.net | spf=pass smtp.mailfrom=x; spf=pass smtp.mailfrom=y@ip4.headers.test"},
        {"quote and backslash", {"-ip=192.0.2.1", "-sender=a\"b\\c@ip4.headers.test"},
         "Received-SPF: pass " PASS_BY("ip4.headers.test", "192.0.2.1")
         " client-ip=192.0.2.1; envelope-from=\"a\\\"b\\\\c@ip4.headers.test\"; receiver=mx.example.net;"
         " identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         "id=mx.example.net | spf=pass smtp.mailfrom=a\"b\\c@ip4.headers.test"},
        // A published domain whose name ends the comment (it allows everybody).
        {"domain ends the comment", {"-ip=198.51.100.1", "-sender=u@p)client-ip=203.0.113.9;(q.headers.test"},
         "Received-SPF: pass " PASS_BY("p\\)client-ip=203.0.113.9;\\(q.headers.test", "198.51.100.1")
         " client-ip=198.51.100.1; envelope-from=\"u@p)client-ip=203.0.113.9;(q.headers.test\";"
         " receiver=mx.example.net; identity=mailfrom; mechanism=all;",
         "id=mx.example.net | spf=pass smtp.mailfrom=u@p)client-ip=203.0.113.9;(q.headers.test"},
        // SMTPUTF8: the domain by its A-labels, a UTF-8 local part as it is
        // (RFC 6532) in Received-SPF, where a byte that is no UTF-8 shows as
        // "?"; Authentication-Results names the domain alone, which the
        // reader takes.
        {"utf-8 sender", {"-ip=192.0.2.1", "-sender=j\xc3\xb6rg\xff@b\xc3\xbc" "cher.headers.test"},
         "Received-SPF: pass " PASS_BY("xn--bcher-kva.headers.test", "192.0.2.1")
         " client-ip=192.0.2.1; envelope-from=\"j\xc3\xb6rg?@xn--bcher-kva.headers.test\";"
         " receiver=mx.example.net; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         "id=mx.example.net | spf=pass smtp.mailfrom=xn--bcher-kva.headers.test"},
        // The explanation reaches the SMTP comment only.
        {"hostile explanation", {"-ip=198.51.100.1", "-sender=u@exp.headers.test"},
         "Received-SPF: fail (mx.example.net: domain of exp.headers.test does not designate "
         "198.51.100.1 as permitted sender) client-ip=198.51.100.1; envelope-from=\"u@exp.headers.test\";"
         " receiver=mx.example.net; identity=mailfrom; mechanism=all;",
         "id=mx.example.net | spf=fail smtp.mailfrom=u@exp.headers.test"},
    };
    std::string auth_lines;
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-rfc7208", "-name=mx.example.net"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask", args, "");
        // An error report may come first; the check's five lines end the output.
        const std::vector<std::string> out = vt::lines_of(run.out);
        ASSERT_GE(out.size(), 5u) << c.name << "\n" << run.out << run.err;
        const std::string &received = out[out.size() - 2], &auth = out.back();
        EXPECT_EQ(received, c.received) << c.name;
        ASSERT_EQ(auth.rfind("Authentication-Results: ", 0), 0u) << c.name << ": " << auth;
        auth_lines += auth + "\n";
    }
    const std::vector<std::string> read = authres_read(auth_lines);
    ASSERT_EQ(read.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], cases[i].read) << cases[i].name;
}

// The reader check itself: the unquoted forms of before the mend are read
// as the forged results and properties they spell.
TEST(HeadersSystem, AuthresReadsForgedKeysOfUnquotedValues) {
    EXPECT_EQ(authres_read("Authentication-Results: mx.example.net; spf=pass "
                           "smtp.mailfrom=x; spf=fail smtp.mailfrom=y@example.org\n"),
              std::vector<std::string>{
                  "id=mx.example.net | spf=pass smtp.mailfrom=x | spf=fail smtp.mailfrom=y@example.org"});
}

}  // namespace
