// vardenask, vardenprobe and varden_demo as processes against the loopback
// DNS server (tests/dns/zones/tools.zone): standard output, standard error
// and exit status of each case compared exactly.
#include "system/tools_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/query_log.h"

namespace {

struct ToolCase {
    const char *name;
    const char *program;            // "vardenask", "vardenprobe" or "varden_demo"
    std::vector<std::string> args;  // "@DIR@" stands for tests/system/tools
    int status;
    // Expected output: "" nothing, "@" the file <name>.out (or .err) in
    // tests/system/tools, "@<file>" that file, anything else the text itself.
    const char *out;
    const char *err;
    const char *input;   // standard input: "" none, "@<file>" a file, or the text
    bool library_debug;  // stderr carries the library's debug lines: they are
                         // left out of the comparison, and some must be there
};

const std::string kDir = VARDEN_TOOLS_CASES;

std::string read_file(const std::string &name) {
    std::ifstream in(kDir + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing expected file " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string expected(const char *spec, const std::string &own_file) {
    std::string s = spec;
    if (s == "@") return read_file(own_file);
    if (!s.empty() && s[0] == '@') return read_file(s.substr(1));
    return s;
}

std::string program_path(const std::string &program) {
    if (program == "vardenask") return VARDEN_VARDENASK;
    if (program == "vardenprobe") return VARDEN_VARDENPROBE;
    return VARDEN_VARDEN_DEMO;
}

// The texts of the usage and version cases, shared by several cases.
#define LONG_USAGE "@vardenask_long_usage.txt"
#define SHORT_USAGE "@vardenask_short_usage.txt"
#define DEMO_USAGE "@varden_demo_usage.txt"
#define PROBE_USAGE "@vardenprobe_usage.txt"

const ToolCase kCases[] = {
#include "system/tools_cases.inc"
};

class ToolsSystem : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolsSystem, OutputAndStatus) {
    VT_REQUIRE_TEST_DNS();
    const ToolCase &c = GetParam();
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (size_t at; (at = a.find("@DIR@")) != std::string::npos;) a.replace(at, 5, kDir);
        args.push_back(a);
    }
    std::string input = expected(c.input, "");
    vt::ProgramRun run = vt::run_program(program_path(c.program), c.program, args, input);

    std::string err = run.err;
    if (c.library_debug) {
        int removed = 0;
        err = vt::drop_debug_lines(run.err, &removed);
        EXPECT_GT(removed, 0) << "no debug lines of the library";
    }
    EXPECT_EQ(run.out, expected(c.out, std::string(c.name) + ".out"));
    EXPECT_EQ(err, expected(c.err, std::string(c.name) + ".err"));
    EXPECT_EQ(run.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolsSystem, testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
