// vardenask's command line: getopt_long_only forms, values, stop cases.
#include "vardenask/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_test_support.h"

namespace {

using vardenask::Options;

// The fields that differ from their defaults, in a fixed order, so one
// comparison shows every difference.
std::string describe(const Options &o) {
    // Everything is compared with a freshly built Options, so an option set to its own default
    // prints nothing: "-t0" is expected to give an empty string.
    const Options defaults;
    std::string out;
    auto text = [&out](const char *key, const char *got, const char *def) {
        // Equal pointers cover the case of two nulls. The texts are compared only when neither is
        // null, since a std::string cannot be built from null; null against a text counts as a
        // difference.
        if (got == def || (got != nullptr && def != nullptr && std::string(got) == def)) return;
        // The blank goes in front of an entry, and only when one is already there, so the result
        // has no blank at either end. A field that became null prints as "-" without quotes, apart
        // from the quoted text '-'.
        out += std::string(out.empty() ? "" : " ") + key + "=" +
               (got != nullptr ? "'" + std::string(got) + "'" : "-");
    };
    auto number = [&out](const char *key, int got, int def) {
        if (got != def)
            out += std::string(out.empty() ? "" : " ") + key + "=" + std::to_string(got);
    };
    const auto &q = o.query;
    const auto &d = o.data;
    // These calls fix the order of the expected strings, whatever the order on the command line:
    // "-sa=1 -se s" gives "sender='s' sanitize=1". A field without a call here would never show up
    // as a difference, so a new option needs its own.
    text("file", o.file, defaults.file);
    text("ip", d.ip, defaults.data.ip);
    text("sender", d.sender, defaults.data.sender);
    text("helo", d.helo, defaults.data.helo);
    text("rcpt", d.rcpt_to, defaults.data.rcpt_to);
    text("local", q.local_policy, defaults.query.local_policy);
    text("exp", q.explanation, defaults.query.explanation);
    text("guess", q.guess, defaults.query.guess);
    text("name", q.name, defaults.query.name);
    number("trusted", q.trusted, defaults.query.trusted);
    number("max", q.max_lookups, defaults.query.max_lookups);
    number("sanitize", q.sanitize, defaults.query.sanitize);
    number("timeout", q.timeout_seconds, defaults.query.timeout_seconds);
    number("debug", q.debug, defaults.query.debug);
    number("keep", o.keep_comments, defaults.keep_comments);
    number("concurrency", o.concurrency, defaults.concurrency);
    number("rfc7208", q.rfc7208, defaults.query.rfc7208);
    number("helo_identity", q.helo_identity, defaults.query.helo_identity);
    number("trace", q.trace, defaults.query.trace);
    number("json", q.json, defaults.query.json);
    // Any resolver other than the default prints as libresolv, so a third kind would need a text
    // of its own here.
    if (q.resolver != defaults.query.resolver) out += out.empty() ? "resolver=libresolv" : " resolver=libresolv";
    // The servers are one string that repeated options add to, joined by commas, whereas for other
    // options the later value replaces the earlier one.
    if (!q.dns_servers.empty()) out += (out.empty() ? "dns='" : " dns='") + q.dns_servers + "'";
    number("fetch_ahead", q.fetch_ahead, defaults.query.fetch_ahead);
    return out;
}

// Taken from the program's own printer, so the stop cases check that this text was chosen and not
// how it is worded.
std::string long_usage() {
    vt::MemStream s;
    vardenask::print_long_usage(s.file());
    return s.text();
}

// Expected behind the version text, since -version prints both.
std::string short_usage() {
    vt::MemStream s;
    vardenask::print_short_usage(s.file());
    return s.text();
}

// Unlike the usage texts this one is spelled out, so a change of either version number must be
// made here too.
const std::string kVersion =
    "vardenask version information:\n"
    "SPF test system version: 3.0\n"
    "Compiled with SPF library version: 1.2.1\n"
    "Running with SPF library version: 1.2.1\n"
    "\n";

// Holds copies only, so a result stays valid after the argument strings and the Options that parse
// used are gone.
struct Parsed {
    bool run;
    int status;
    std::string fields;
    std::string err;
};

// The fields are turned into text before returning, while argv still exists, because Options holds
// plain pointers. After a stop they are left empty, so the stop cases say nothing about what had
// been stored by then.
Parsed parse(std::vector<std::string> args) {
    vt::Argv argv("vardenask", std::move(args));
    Options o;
    vt::MemStream err;
    vardenask::ParseOutcome out = vardenask::parse_options(argv.argc(), argv.argv(), &o, err.file());
    return Parsed{out.run, out.status, out.run ? describe(o) : "", err.text()};
}

struct RunCase {
    const char *name;
    std::vector<std::string> args;
    std::string want;
    // Empty unless a case says otherwise: an accepted command line must not print anything on the
    // error stream.
    std::string err = "";
};

// Many cases pin down which option a shortened name selects. "-t" alone means 1 and takes only an
// attached value, while "--t" and "-tr" take the next argument. Some cases first leave the default
// and then return to it, such as "-identity helo --id=mailfrom", and so expect no difference at
// all. In "-max-lookup= 12abc" the leading blank is skipped and reading stops at the 'a', which
// gives 12.
TEST(VardenaskOptions, AcceptedForms) {
    const RunCase cases[] = {
        {"none", {}, ""},
        {"debug_attached_long", {"-debug=2"}, "debug=2"},
        {"debug_attached_letter", {"-d2"}, "debug=2"},
        {"debug_without_value", {"-debug"}, "debug=1"},
        {"letter_d_without_value", {"-d"}, "debug=1"},
        {"trusted_long_takes_next", {"-trusted", "1"}, "trusted=1"},
        {"trusted_prefix", {"-tr=7"}, "trusted=7"},
        {"letter_t_alone_is_one", {"-t"}, "trusted=1"},
        {"letter_t_attached", {"-t0"}, ""},
        // -timeout shares the first letter: every shortening of -trusted
        // it allowed before still selects it.
        {"t_with_value_is_trusted", {"-t=1"}, "trusted=1"},
        {"t_two_dashes_takes_next", {"--t", "1"}, "trusted=1"},
        {"trusted_shortest_unique", {"-tr", "1"}, "trusted=1"},
        {"timeout", {"-timeout=3"}, "timeout=3"},
        {"timeout_prefix", {"-ti", "0"}, "timeout=0"},
        {"timeout_largest", {"--timeout=86400"}, "timeout=86400"},
        {"data_options",
         {"-ip", "192.0.2.1", "-sender=u@example.com", "-h", "mx.example.com", "-r", "a,b"},
         "ip='192.0.2.1' sender='u@example.com' helo='mx.example.com' rcpt='a,b'"},
        {"two_dashes", {"--ip=192.0.2.1", "--helo", "x"}, "ip='192.0.2.1' helo='x'"},
        {"unique_prefixes", {"-sa=1", "-se", "s", "-def", "e", "-ma", "3", "-na=n", "-lo", "a"},
         "sender='s' local='a' exp='e' name='n' max=3 sanitize=1"},
        {"later_value_wins", {"-ip=a", "-i", "b", "-n", "x", "-name=y"}, "ip='b' name='y'"},
        {"numbers_read_like_atoi", {"-max-lookup= 12abc", "-c", "x", "-debug=-3"},
         "max=12 debug=-3"},
        {"file_guess_keep", {"-f", "-", "-g", "v=spf1 a", "-k"},
         "file='-' guess='v=spf1 a' keep=1"},
        // -rfc7208 and its prefixes; "r" alone keeps meaning rcpt-to.
        {"rfc7208", {"-rfc7208"}, "rfc7208=1"},
        {"rfc7208_prefix", {"--rf"}, "rfc7208=1"},
        {"r_prefix_is_rcpt_to", {"-r=a", "--r", "b"}, "rcpt='b'"},
        {"r_letter_is_rcpt_to", {"-r", "a", "-rfc7208"}, "rcpt='a' rfc7208=1"},
        // -trace and -json with their prefixes; "tr" and "t" stay trusted.
        {"trace_and_json", {"-trace", "--json"}, "trace=1 json=1"},
        {"trace_and_json_prefixes", {"-tra", "-j"}, "trace=1 json=1"},
        {"tr_stays_trusted", {"-tr", "1", "-trac"}, "trusted=1 trace=1"},
        // -identity; "i" alone keeps meaning ip.
        {"identity_helo", {"-identity=helo"}, "helo_identity=1"},
        {"identity_mailfrom", {"-identity", "helo", "--id=mailfrom"}, ""},
        {"i_prefix_is_ip", {"-i=192.0.2.1", "--i", "192.0.2.2"}, "ip='192.0.2.2'"},
        // -resolver and -dns-server; "r", "rf" and "d" keep their meaning.
        {"resolver_libresolv", {"-resolver=libresolv"}, "resolver=libresolv"},
        {"resolver_ares_prefix", {"-res", "ares"}, ""},
        {"dns_servers_add_up", {"-dns-server=127.0.0.1:5353", "--dns", "[::1]:53,192.0.2.53"},
         "dns='127.0.0.1:5353,[::1]:53,192.0.2.53'"},
        {"r_rf_d_unchanged", {"-r", "a", "-rf", "-d"}, "rcpt='a' debug=1 rfc7208=1"},
        // -fetch-ahead; "f", "fi" and "fa" keep their meaning.
        {"fetch_ahead_off", {"-fetch-ahead=no"}, "fetch_ahead=0"},
        {"fetch_ahead_prefix", {"-fe", "off", "--fetch=yes"}, ""},
        {"f_fi_unchanged", {"-f", "a", "-fi=b", "-fetch-ahead=0"}, "file='b' fetch_ahead=0"},
        // -concurrency; "c" keeps meaning sanitize in every form.
        {"concurrency", {"-concurrency=8"}, "concurrency=8"},
        {"concurrency_prefix_largest", {"-co", "1024"}, "concurrency=1024"},
        {"concurrency_one_two_dashes", {"--concurrency", "1"}, ""},
        {"c_letter_apart", {"-c", "1"}, "sanitize=1"},
        {"c_letter_attached", {"-c1"}, "sanitize=1"},
        {"c_with_value_is_sanitize", {"-c=1"}, "sanitize=1"},
        {"c_two_dashes_is_sanitize", {"--c", "1"}, "sanitize=1"},
        {"override_is_reported_and_ignored", {"-override=x", "-z", "y", "-ip=1"}, "ip='1'",
         "Unimplemented option: -override or -a\nUnimplemented option: -fallback or -z\n"},
    };
    for (const auto &c : cases) {
        Parsed got = parse(c.args);
        EXPECT_TRUE(got.run) << c.name;
        EXPECT_EQ(got.fields, c.want) << c.name;
        // Checked for accepted lines as well, because the unimplemented options print a message
        // and parsing still goes on: "-override=x -z y -ip=1" reports two options and sets the
        // address.
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

// The limits are tested from both sides together with the accepted forms: 86400 seconds and 1024
// lines pass there, 86401 and 1025 stop here. "-hel" fits both -help and -helo and is refused. In
// the last case -resolver comes after the -dns-server it conflicts with, so the pair can be judged
// only once the later option has been read.
TEST(VardenaskOptions, StopCases) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"debug_value_is_leftover", {"-debug", "2"}, long_usage()},
        {"letter_t_value_is_leftover", {"-t", "1"}, long_usage()},
        {"leftover_argument", {"-ip=1", "extra"}, long_usage()},
        {"help", {"-help"}, long_usage()},
        {"ambiguous_prefix", {"-hel"}, long_usage()},
        {"unknown_option", {"-bogus"}, long_usage()},
        {"missing_value", {"-sender"}, long_usage()},
        {"version_stops_before_later_options", {"-version", "-help"}, kVersion + short_usage()},
        {"version_prefix", {"-ve"}, kVersion + short_usage()},
        {"timeout_not_whole_seconds", {"-timeout=2.5"},
         "Invalid time-out 2.5: give whole seconds from 0 (no limit) to 86400\n"},
        {"timeout_over_a_day", {"-timeout=86401"},
         "Invalid time-out 86401: give whole seconds from 0 (no limit) to 86400\n"},
        {"timeout_negative", {"-ti=-1"},
         "Invalid time-out -1: give whole seconds from 0 (no limit) to 86400\n"},
        {"timeout_empty", {"-timeout="},
         "Invalid time-out : give whole seconds from 0 (no limit) to 86400\n"},
        {"identity_unknown", {"-identity=rcpt"}, "Invalid identity rcpt: give helo or mailfrom\n"},
        {"concurrency_zero", {"-concurrency=0"}, "Invalid concurrency 0: give a number of lines from 1 to 1024\n"},
        {"concurrency_over_max", {"-co", "1025"},
         "Invalid concurrency 1025: give a number of lines from 1 to 1024\n"},
        {"concurrency_not_digits", {"-concurrency=8x"},
         "Invalid concurrency 8x: give a number of lines from 1 to 1024\n"},
        {"concurrency_empty", {"-concurrency="}, "Invalid concurrency : give a number of lines from 1 to 1024\n"},
        {"resolver_unknown", {"-resolver=bind"}, "Invalid resolver bind: give ares or libresolv\n"},
        {"fetch_ahead_unknown", {"-fetch-ahead=maybe"}, "Invalid fetch-ahead maybe: give yes or no\n"},
        {"dns_server_without_ares", {"-dns-server=127.0.0.1", "-resolver=libresolv"},
         "-dns-server needs -resolver=ares: the system resolver reads /etc/resolv.conf\n"},
    };
    for (const auto &c : cases) {
        Parsed got = parse(c.args);
        EXPECT_FALSE(got.run) << c.name;
        // Every stop has this status, -help and -version included.
        EXPECT_EQ(got.status, 255) << c.name;
        // The whole stream is compared, so a bad value must give its one message without the usage
        // text behind it.
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

// Every option of the tool's original table by its letter and by its
// shortest unique prefix among today's long names: options added since
// (timeout, trace, rfc7208, resolver, identity, concurrency, ...) took
// none of these forms away.
TEST(VardenaskOptions, OriginalOptionsKeepTheirLetterAndPrefix) {
    // Both spellings of an option share one expected result. The length of a prefix depends on its
    // neighbours: "-deb" is needed because "-de" also begins the name selected by "-def", and
    // "-tru" because "-tra" selects trace, while "-o" is enough for -override. A new long name
    // that shares one of these prefixes makes its case fail.
    const struct {
        const char *name;
        std::vector<std::string> letter, prefix;
        std::string want;
        std::string err = "";
    } cases[] = {
        {"file", {"-f", "x"}, {"-fi=x"}, "file='x'"},
        {"ip", {"-i", "x"}, {"-ip=x"}, "ip='x'"},
        {"sender", {"-s", "x"}, {"-se=x"}, "sender='x'"},
        {"helo", {"-h", "x"}, {"-helo=x"}, "helo='x'"},
        {"rcpt_to", {"-r", "x"}, {"-rc=x"}, "rcpt='x'"},
        {"debug", {"-d2"}, {"-deb=2"}, "debug=2"},
        {"local", {"-l", "x"}, {"-lo=x"}, "local='x'"},
        {"trusted", {"-t1"}, {"-tru=1"}, "trusted=1"},
        {"guess", {"-g", "x"}, {"-gu=x"}, "guess='x'"},
        {"default_explanation", {"-e", "x"}, {"-def=x"}, "exp='x'"},
        {"max_lookup", {"-m", "3"}, {"-ma=3"}, "max=3"},
        {"sanitize", {"-c", "1"}, {"-sa=1"}, "sanitize=1"},
        {"name", {"-n", "x"}, {"-na=x"}, "name='x'"},
        {"override", {"-a", "x"}, {"-o=x"}, "", "Unimplemented option: -override or -a\n"},
        {"fallback", {"-z", "x"}, {"-fa=x"}, "", "Unimplemented option: -fallback or -z\n"},
        {"keep_comments", {"-k"}, {"-ke"}, "keep=1"},
    };
    for (const auto &c : cases) {
        // The first argument goes into each message to tell which of the two spellings failed, so
        // neither list may be empty.
        for (const auto &args : {c.letter, c.prefix}) {
            Parsed got = parse(args);
            EXPECT_TRUE(got.run) << c.name << " " << args[0];
            EXPECT_EQ(got.fields, c.want) << c.name << " " << args[0];
            EXPECT_EQ(got.err, c.err) << c.name << " " << args[0];
        }
    }
    // Version is kept out of the table because it stops the parse, while the loop above expects
    // each case to run.
    for (const char *version : {"-v", "-ve"}) {
        Parsed got = parse({version});
        EXPECT_FALSE(got.run) << version;
        EXPECT_EQ(got.err, kVersion + short_usage()) << version;
    }
}

// The sender is 1,048,576 bytes long and must come back whole. The 5000 nines do not fit an int
// and must end at its largest value, 2147483647, rather than wrap round to some other number.
TEST(VardenaskOptions, OptionValuesOfAnyLength) {
    std::string big(1 << 20, 'x');
    Parsed got = parse({"-sender=" + big, "-m", std::string(5000, '9')});
    EXPECT_TRUE(got.run);
    // Both quotes are part of the text searched for, so a value cut short or lengthened is not
    // found. Comparing positions also keeps a megabyte of text out of the failure message.
    EXPECT_NE(got.fields.find("sender='" + big + "'"), std::string::npos);
    EXPECT_NE(got.fields.find("max=2147483647"), std::string::npos);
}

}  // namespace
