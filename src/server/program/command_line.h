// The server program's command line: help, version, prog-always, open-override, port,
// endless and debug.
//
// Ownership: plain values. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

struct ServerCommandLine {
    bool help = false;
    bool version = false;
    bool progAlways = false;
    bool openOverride = false;
    std::int16_t port = 8005;
    bool endless = true;
    int debug = 3;
};

// Parses the arguments. A malformed command line (unknown option, missing or malformed
// value, a port outside -32768..32767) throws the command-line library's error, which
// carries Boost.Exception information.
ServerCommandLine ParseServerCommandLine(int argc, const char* const* argv);

// The option list as "help" prints it.
std::string ServerCommandLineHelp();

}  // namespace trlab
