// The RFC 7208 conformance table (conformance_cases.h) run through
// vardenask -rfc7208 as a process against the loopback DNS server, which
// serves conformance.zone: one check per row, read back from the printed
// result, explanation and exit status.
#include "system/conformance_cases.h"
#include "system/tools_run.h"

#include <gtest/gtest.h>

#include "dns/query_log.h"

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vt {
namespace {

// The exit status of each result: its number in the result enumeration.
const std::map<std::string, int> kExitStatus = {
    {"neutral", 1}, {"pass", 2},      {"fail", 3},      {"softfail", 4},
    {"none", 5},    {"temperror", 6}, {"permerror", 7},
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ConformanceAsk : public testing::TestWithParam<ConformanceCase> {};

TEST_P(ConformanceAsk, VardenaskGivesTheRfcResult) {
    VT_REQUIRE_TEST_DNS();
    const ConformanceCase &c = GetParam();
    std::vector<std::string> args = {"-rfc7208", "-ip=" + c.ip,
                                     "-default-explanation=" + kReceiverExplanation,
                                     "-name=" + kReceivingHost};
    if (c.identity == Identity::kHelo) {
        // The HELO check (2.3) whatever the MAIL FROM: a sender whose own
        // domain fails shows a check of the wrong identity.
        args.insert(args.end(), {"-identity=helo", "-sender=u@fail.conformance.test"});
    } else {
        args.push_back("-sender=" + c.sender);
    }
    if (!c.helo.empty()) args.push_back("-helo=" + c.helo);
    time_t t0 = time(nullptr);
    ProgramRun run = run_program(VARDEN_VARDENASK, "vardenask", args, "");
    time_t t1 = time(nullptr);
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out << run.err;
    EXPECT_EQ(conformance_mismatch(c, lines[0], lines[1], RunFacts{t0, t1}), "")
        << "stdout:\n" << run.out << "stderr:\n" << run.err;
    EXPECT_EQ(run.status, kExitStatus.at(c.result)) << run.out;
    // 9.1 and 9.2: the header lines that follow.
    ASSERT_GE(lines.size(), 5u) << run.out;
    const std::string field = "Received-SPF: ";
    ASSERT_EQ(lines[3].rfind(field, 0), 0u) << run.out;
    EXPECT_EQ(received_spf_mismatch(c, lines[3].substr(field.size())), "") << run.out;
    const std::string results = "Authentication-Results: ";
    ASSERT_EQ(lines[4].rfind(results, 0), 0u) << run.out;
    EXPECT_EQ(auth_results_mismatch(c, lines[4].substr(results.size()), kReceivingHost,
                                    c.identity == Identity::kHelo),
              "")
        << run.out;
}

std::string case_name(const testing::TestParamInfo<ConformanceCase> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Rfc7208, ConformanceAsk, testing::ValuesIn(conformance_cases()),
                         case_name);

// 4.4, 5: "if the lookup times out", temperror. Only the loopback server
// answers late (the in-memory layer has no clock), so these rows are here.
const std::vector<ConformanceCase> kTimeoutCases = {
    {"lookup_timeout_temperror", "192.0.2.1", "u@slow.conformance.test", "",
     Identity::kMailFrom, "temperror"},
    {"include_timeout_temperror", "192.0.2.1", "u@slow-inc.conformance.test", "",
     Identity::kMailFrom, "temperror"},
};
INSTANTIATE_TEST_SUITE_P(Rfc7208Slow, ConformanceAsk, testing::ValuesIn(kTimeoutCases),
                         case_name);

}  // namespace
}  // namespace vt
