// tool_config: see tool_config.h for the contract.
#include "tool_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tool_lines.h"

namespace varden_tool {
namespace {

// Only space and tab count, so trim never takes off another control character; parse_line has
// refused those before it trims.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same bytes, not a copy; text of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Plain ASCII ranges keep the result independent of the locale. A blank is not in the set, so "a b
// = c" fails on its key.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// One line without its line end; false with *problem when it is bad.
bool parse_line(std::string_view line, std::vector<ConfigSetting> *settings, int number,
                std::string *problem) {
    // This check runs before comments are recognised, so a control character inside a comment is
    // refused too. Bytes of 0x80 and up pass.
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            *problem = "control character in the line";
            return false;
        }
    }
    std::string_view body = trim(line);
    if (body.empty() || body.front() == '#') return true;
    // The first "=" splits the line, so "a = b=c" gives the key "a" and the value "b=c".
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
        *problem = "expected key = value";
        return false;
    }
    std::string_view key = trim(body.substr(0, eq));
    if (key.empty()) {
        *problem = "expected key = value";
        return false;
    }
    for (char c : key) {
        if (!is_key_char(c)) {
            *problem = "expected key = value";
            return false;
        }
    }
    // A repeated key is not merged: each line adds its own setting, in file order.
    settings->push_back(ConfigSetting{number, std::string(key), std::string(trim(body.substr(eq + 1)))});
    return true;
}

}  // namespace

// Settings gather in a local vector that is moved out only at the end, so a bad line leaves
// *settings as it was.
bool parse_config_text(std::string_view text, std::vector<ConfigSetting> *settings,
                       ConfigError *error) {
    // A line ends at LF, one CR before it is dropped, and the last line
    // counts without its LF. The whole text is at hand, so no line of it
    // can be overlong; any other CR, and a NUL, are control characters.
    const varden_tool::LineRules rules{text.size(), varden_tool::LineRules::Overlong::kDrop,
                                       varden_tool::LineRules::Cr::kStripLast,
                                       varden_tool::LineRules::Nul::kKeep};
    std::vector<ConfigSetting> out;
    int number = 0;
    std::string problem;
    // The counter goes up before each parse, blank and comment lines included, so after a stop it
    // holds the number of the bad line.
    bool whole = varden_tool::for_each_line(text, rules, [&](const varden_tool::Line &line) {
        return parse_line(line.text, &out, ++number, &problem);
    });
    if (!whole) {
        *error = ConfigError{number, problem};
        return false;
    }
    *settings = std::move(out);
    return true;
}

bool read_config_file(const std::string &path, std::vector<ConfigSetting> *settings,
                      std::string *message) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *message = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    // The last, short read fails but still delivers bytes, hence the gcount test: 5000 bytes
    // arrive as 4096 and then 904.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checking after each piece bounds the text held to the limit plus one buffer. A file of
        // exactly the limit passes.
        if (text.size() > kConfigMaxBytes) {
            *message = path + " is larger than " + std::to_string(kConfigMaxBytes) + " bytes";
            return false;
        }
    }
    // Reaching the end sets only eof and fail; bad means that reading itself broke off, and a
    // partial text must not be parsed.
    if (in.bad()) {
        *message = "cannot read " + path;
        return false;
    }
    ConfigError error;
    if (!parse_config_text(text, settings, &error)) {
        *message = path + ":" + std::to_string(error.line) + ": " + error.problem;
        return false;
    }
    return true;
}

std::string config_place(const std::string &path, const ConfigSetting &setting) {
    return path + ":" + std::to_string(setting.line) + ": ";
}

const option *find_long_option(const option *options, std::string_view key) {
    // The null name is the only stop, so an array without that last entry would be read past its
    // end.
    for (const option *o = options; o->name != nullptr; ++o)
        if (key == o->name) return o;
    return nullptr;
}

// The words match exactly and in lower case: "Yes" and an empty value are refused, and *on then
// keeps its value.
bool read_switch(std::string_view value, bool *on) {
    for (const char *yes : {"yes", "true", "on", "1"})
        if (value == yes) return *on = true;
    for (const char *no : {"no", "false", "off", "0"})
        if (value == no) {
            *on = false;
            return true;
        }
    return false;
}

}  // namespace varden_tool
