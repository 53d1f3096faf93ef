// The server program's entry: logging, the command line, the single-instance guard, the
// server root, the one-second wait loop (ended by SIGINT/SIGTERM, by a key press when
// endless mode is off, or by a worker failure) and the orderly stop.
//
// Thread-safety: runs on the main thread, once per process.
#pragma once

namespace trlab {

// Runs the server; returns the process exit code (0 normal end, help or second instance;
// 1 after any failure).
int ServerProgramMain(int argc, const char* const* argv);

}  // namespace trlab
