/*
 * config_file: the key = value lines of vardenmilter's configuration file.
 *
 * What it does: cuts the text of a configuration file into settings, one
 * per line: "key = value", blanks around both optional, an empty value
 * allowed; blank lines and lines whose first non-blank is "#" are
 * skipped. What the keys mean is the options module's business.
 * Owns: the settings it returns (copies).
 * Trust: the file is the operator's, but a wrong line must still give a
 * clear message rather than a surprising setting.
 * Limits: the caller bounds the size of the text it reads
 * (kConfigMaxBytes).
 * Errors: the first bad line stops the parse; its number and the problem
 * in one sentence come back.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_CONFIG_FILE_H
#define VARDEN_TOOLS_VARDENMILTER_CONFIG_FILE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vardenmilter {

// A configuration file larger than this is refused unread.
constexpr size_t kConfigMaxBytes = 1 << 20;

struct ConfigSetting {
    int line = 0;  // 1-based
    std::string key;
    std::string value;
};

struct ConfigError {
    int line = 0;
    std::string problem;
};

// Cuts `text` into settings. Returns false with *error set at the first
// line that is not a comment, blank or key = value, or that holds a
// control character other than a tab.
bool parse_config_text(std::string_view text, std::vector<ConfigSetting> *settings,
                       ConfigError *error);

}  // namespace vardenmilter

#endif
