/*
 * fuzz_milter_input: vardenmilter's parsers of configuration text and of
 * Authentication-Results values, on any bytes.
 *
 * What it does: cuts the input as a configuration file, reads it as a
 * network list, and asks whether it is an Authentication-Results value
 * claiming a fixed authserv-id, and escapes it for a log line.
 * Properties: every setting of an accepted
 * file has a key of key characters and a value without control bytes, on
 * increasing lines; a claim does not depend on the letter case of the
 * identifier, nor on a comment and blank put in front of the value; a
 * parsed network list answers for both families; an escaped value is
 * printable ASCII without blanks and reads back to the input.
 * Owns: copies of the input.
 * Trust: the input is any bytes.
 * Limits: none beyond the input's length.
 * Errors: a broken property aborts.
 */
#include "authres_match.h"
#include "networks.h"
#include "tool_config.h"
#include "tool_escape.h"

#include "fuzz_support.h"

#include <netinet/in.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);

    std::vector<varden_tool::ConfigSetting> settings;
    varden_tool::ConfigError error;
    if (varden_tool::parse_config_text(input, &settings, &error)) {
        int last = 0;
        for (const auto &s : settings) {
            FUZZ_CHECK(s.line > last, "line %d after %d", s.line, last);
            last = s.line;
            FUZZ_CHECK(!s.key.empty() && s.key.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-_") == std::string::npos,
                       "key '%s'", s.key.c_str());
            for (char c : s.value)
                FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t', "control byte %d",
                           c);
        }
    } else {
        FUZZ_CHECK(error.line >= 1 && !error.problem.empty(), "error line %d", error.line);
    }

    bool ours = vardenmilter::claims_authserv_id(input, "mx.example.com");
    FUZZ_CHECK(ours == vardenmilter::claims_authserv_id(input, "MX.Example.COM"), "case");
    FUZZ_CHECK(ours == vardenmilter::claims_authserv_id("(c) " + input, "mx.example.com"),
               "comment in front");

    const std::string escaped = varden_tool::log_field_value(input);
    for (char c : escaped)
        FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '"' && c != '=', "byte %d in an escaped value", c);
    std::vector<varden_tool::LogField> fields;
    FUZZ_CHECK(varden_tool::read_log_fields("spf v=" + escaped, &fields) && fields.size() == 1 &&
                   fields[0].second == input,
               "an escaped value does not read back");

    vardenmilter::NetworkList list;
    std::string why;
    if (list.parse(input, &why)) {
        vardenmilter::Address a4, a6;
        a4.family = AF_INET;
        a6.family = AF_INET6;
        list.contains(a4);
        list.contains(a6);
    } else {
        FUZZ_CHECK(!why.empty(), "no reason");
    }
    return 0;
}
