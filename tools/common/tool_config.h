/*
 * tool_config: the key = value configuration files of the long-running
 * programs (vardend, vardenmilter).
 *
 * What it does: reads a configuration file and cuts its text into
 * settings, one per line: "key = value", blanks around both optional, an
 * empty value allowed; blank lines and lines whose first non-blank is "#"
 * are skipped. Each program's keys are the names of its long options
 * (find_long_option); what a key means is the program's business. Also
 * the yes/no words of a switch written in a file.
 * Owns: the settings it returns (copies).
 * Trust: the file is the operator's, but a wrong line must still give a
 * clear message rather than a surprising setting.
 * Limits: a file of at most kConfigMaxBytes; a longer one is refused.
 * Errors: the first bad line stops the parse; its number and the problem
 * in one sentence come back. read_config_file's message names the file
 * (and the line of a bad one in the form "FILE:LINE: problem").
 */
#ifndef VARDEN_TOOLS_TOOL_CONFIG_H
#define VARDEN_TOOLS_TOOL_CONFIG_H

#include <getopt.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varden_tool {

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

// Reads the file at `path` and cuts it. False with *message ("cannot
// read PATH: why", "PATH is larger than ...", "PATH:LINE: problem") when
// the file cannot be read, is too large or has a bad line.
bool read_config_file(const std::string &path, std::vector<ConfigSetting> *settings,
                      std::string *message);

// "PATH:LINE: " for a message about one setting of the file.
std::string config_place(const std::string &path, const ConfigSetting &setting);

// The entry of `options` (ended by a null name) whose name is `key`
// exactly (a file spells its keys in full); null when there is none.
const option *find_long_option(const option *options, std::string_view key);

// A switch's value in a file: yes/true/on/1 or no/false/off/0. False
// when the value is neither.
bool read_switch(std::string_view value, bool *on);

}  // namespace varden_tool

#endif
