// varden_demo's command line: getopt forms and the usage checks.
#include "varden_demo/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_test_support.h"

namespace {

// The expected text comes from print_usage itself, so the cases below need not repeat it and a
// rewording of the usage text breaks none of them.
std::string usage() {
    vt::MemStream s;
    varden_demo::print_usage(s.file());
    return s.text();
}

// "stop <status>" or the parsed fields; the error stream after a '|'.
std::string parse(std::vector<std::string> args) {
    // The parsed options are plain char pointers, so argv is kept alive until the result string
    // has been built from them.
    vt::Argv argv("varden_demo", std::move(args));
    varden_demo::DemoOptions o;
    vt::MemStream err;
    varden_demo::ParseOutcome out =
        varden_demo::parse_options(argv.argc(), argv.argv(), &o, err.file());
    std::string got = err.text();
    // Only an exact match is shortened to "usage"; a message with more or less text stays as it is
    // and shows up in the failed comparison. An accepted command line must print nothing, which is
    // why those cases end in a bare '|'.
    if (got == usage()) got = "usage";
    if (!out.run) return "stop " + std::to_string(out.status) + "|" + got;
    // A null pointer cannot be made into a std::string. Printing it as "-" also keeps an option
    // that was not given apart from one given an empty value.
    auto text = [](const char *s) { return s != nullptr ? std::string(s) : "-"; };
    return "ip=" + text(o.ip) + " s=" + text(o.sender) + " h=" + text(o.helo) +
           " r=" + text(o.rcpt_to) + " d=" + std::to_string(o.debug) +
           (o.rfc7208 != 0 ? " rfc7208" : "") + "|" + got;
}

// An address needs a sender or a helo with it: "-i" alone stops, "-i" with "-h" runs. The value of
// -d must be attached, so "-d2" gives 2 and "-d" gives 1, while "-d 2" leaves "2" over and ends in
// the usage text.
TEST(DemoOptions, Table) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"no_arguments", {}, "stop 255|usage"},
        {"ip_alone", {"-i", "192.0.2.1"}, "stop 255|usage"},
        {"sender_without_ip", {"-s", "u@example.com"}, "stop 255|usage"},
        {"ip_and_helo", {"-i192.0.2.1", "-h", "mx.example.com"},
         "ip=192.0.2.1 s=- h=mx.example.com r=- d=0|"},
        {"all_options", {"-i", "::1", "-s", "u@e", "-r", "p@q", "-d2"},
         "ip=::1 s=u@e h=- r=p@q d=2|"},
        {"d_alone_is_one", {"-i", "1", "-s", "x", "-d"}, "ip=1 s=x h=- r=- d=1|"},
        {"d_value_only_attached", {"-i", "1", "-s", "x", "-d", "2"}, "stop 255|usage"},
        {"leftover_argument", {"-i", "1", "-s", "x", "more"}, "stop 255|usage"},
        {"unknown_option", {"-i", "1", "-s", "x", "-q"}, "stop 255|usage"},
        {"missing_value", {"-i", "1", "-s"}, "stop 255|usage"},
        {"later_value_wins", {"-i", "1", "-i", "2", "-h", "h"}, "ip=2 s=- h=h r=- d=0|"},
        // -rfc7208 as a whole argument, anywhere but as a letter's value.
        {"rfc7208", {"-rfc7208", "-i", "1", "-h", "h"}, "ip=1 s=- h=h r=- d=0 rfc7208|"},
        {"rfc7208_two_dashes", {"-i", "1", "-h", "h", "--rfc7208"},
         "ip=1 s=- h=h r=- d=0 rfc7208|"},
        {"rfc7208_as_a_value", {"-i", "1", "-h", "h", "-r", "-rfc7208"},
         "ip=1 s=- h=h r=-rfc7208 d=0|"},
        {"r_attached_is_still_r", {"-i", "1", "-h", "h", "-rfc@example.org"},
         "ip=1 s=- h=h r=fc@example.org d=0|"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.args), c.want) << c.name;
}

}  // namespace
