// The decision lines the policy service and the milter log ("spf
// key=value ..."), read back the way a log parser would: split at blanks,
// values unescaped.
#ifndef VARDEN_TESTS_SYSTEM_DECISION_LOG_H
#define VARDEN_TESTS_SYSTEM_DECISION_LOG_H

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tool_escape.h"

namespace vdl {

using Fields = std::map<std::string, std::string>;

// Every decision line of `log` (a line holding " spf " or starting with
// "spf ", after any prefix such as "policy: "), each as its fields. A
// decision line that does not read back gives a map with the key "error".
inline std::vector<Fields> decision_lines(const std::string &log) {
    std::vector<Fields> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.rfind("spf ", 0) == 0 ? 0 : line.find(" spf ");
        if (at == std::string::npos) continue;
        std::vector<varden_tool::LogField> fields;
        if (!varden_tool::read_log_fields(line.substr(at), &fields)) {
            out.push_back({{"error", line}});
            continue;
        }
        out.push_back(Fields(fields.begin(), fields.end()));
    }
    return out;
}

// The first decision line that has every field of `want`; empty when none.
inline Fields find_decision(const std::string &log, const Fields &want) {
    for (const Fields &f : decision_lines(log)) {
        bool all = true;
        for (const auto &[key, value] : want) {
            auto it = f.find(key);
            if (it == f.end() || it->second != value) all = false;
        }
        if (all) return f;
    }
    return {};
}

// Each of `lines` (a name, then the fields one line must have) is in
// `log`, and every decision line of `log` reads back with all its keys.
inline void expect_decisions(const std::string &log,
                             const std::vector<std::pair<const char *, Fields>> &lines) {
    for (const auto &[name, want] : lines)
        EXPECT_FALSE(find_decision(log, want).empty()) << name << "\n" << log;
    for (const Fields &f : decision_lines(log)) {
        EXPECT_EQ(f.count("error"), 0u) << f.begin()->second;
        EXPECT_EQ(f.size(), 12u) << "every key on every line";
    }
}

}  // namespace vdl

#endif
