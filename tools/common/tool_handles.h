/*
 * tool_handles: the programs' names for the library's owning handles.
 *
 * What it does: short names for the unique_ptr types of diag/spf_handles.h,
 * whose deleters are the library's own release operations, so every exit
 * path of a program frees what it made.
 * Owns: whatever a handle holds; release() hands it on (for example to
 * SPF_response_merge, which consumes its arguments).
 */
#ifndef VARDEN_TOOLS_TOOL_HANDLES_H
#define VARDEN_TOOLS_TOOL_HANDLES_H

#include "diag/spf_handles.h"

namespace varden_tool {

using Server = varden::ServerPtr;
using Request = varden::RequestPtr;
using Response = varden::ResponsePtr;
using Record = varden::RecordPtr;
using Rr = varden::RrPtr;
using Text = varden::TextPtr;

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_HANDLES_H */
