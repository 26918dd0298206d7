// Test helpers for compiled records: a compact text of the blocks, read
// byte by byte without the library's walker, and the messages of a
// response.
#ifndef VARDEN_TESTS_RECORD_RECORD_DUMP_H
#define VARDEN_TESTS_RECORD_RECORD_DUMP_H

#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <memory>

#include "diag/spf_handles.h"
#include <string>
#include <vector>

namespace vt {

using varden::RecordPtr;
using varden::ResponsePtr;

// The blocks as text. A mechanism is "prefix,type,length" followed by its
// data in brackets: "@hex" for an address, 'chars' for a string,
// %kind,keep,flags(hex) for a variable (and ",flags2" when its second
// flags byte is set), /ip4,ip6 for a CIDR element.
// A modifier is name=[data]. Mechanisms and modifiers are joined by " ",
// the two blocks by " | ". Structural faults (counts or lengths that do not
// add up, unaligned sizes) show as "BAD(...)".
std::string dump(const SPF_record_t *r);

// Data elements of one mechanism, modifier or macro in the same notation.
std::string dump_data(const unsigned char *data, size_t len);

// Every message of a response as "E<code>:<text>" or "W<code>:<text>".
std::vector<std::string> messages(SPF_response_t *rp);

// The result of one compilation.
struct Compiled {
    SPF_errcode_t code = SPF_E_NONE;
    RecordPtr record;
    ResponsePtr response;
    std::vector<std::string> messages;
};
// rfc7208: compile with the server in the RFC 7208 mode.
Compiled compile(const std::string &text, int debug = 0, int rfc7208 = 0);

// The canonical text of a record; "ERR<code>: <partial text>" on failure.
std::string stringify(SPF_record_t *r);

}  // namespace vt

#endif
