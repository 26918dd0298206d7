/*
 * spf_id2str: the record text of compiled blocks, for the library's own use.
 *
 * What it does: the text of one mechanism as SPF_record_stringify spells
 * it, for texts that name the mechanism that matched.
 * Owns: nothing; the text returned belongs to the caller.
 * Trust: the mechanism comes from a walker over a compiled block.
 * Limits: the text is at most kStringifyPerByte bytes per compiled byte
 * plus kStringifySlack.
 * Errors: NULL when memory runs out or the block does not stringify.
 */
#ifndef VARDEN_LIB_RECORD_SPF_ID2STR_H
#define VARDEN_LIB_RECORD_SPF_ID2STR_H

#include "record/spf_walk.h"

namespace varden {

// The mechanism without its qualifier ("ip4:192.0.2.0/24",
// "include:example.org", "a/24", "all") in a new text the caller frees
// with free(); NULL on failure. It writes no debug lines.
char *mech_stringify(const MechView &m);

}  // namespace varden

#endif /* VARDEN_LIB_RECORD_SPF_ID2STR_H */
