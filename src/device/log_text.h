// Texts that come from a device (names, printed output) go to the log only through this
// escape, so that they cannot forge log lines or drive a terminal.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace trlab {

// `text` with control characters (below 0x20, and 0x7F) as "\xNN" and the backslash as "\\".
std::string escapeForLog(std::string_view text);

}  // namespace trlab
