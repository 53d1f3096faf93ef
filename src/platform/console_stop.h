// How a run of the server is ended from outside: a key press on the console (only when
// standard input is a terminal) or SIGINT/SIGTERM. The first signal asks for an orderly
// stop; a second one ends the process at once (exit code 1).
//
// Ownership: process-wide state, installed once by the entry thread.
// Thread-safety: ConsoleInstallStopSignals is called once before other threads start; the
//   other functions may be called from any thread.
#pragma once

namespace trlab {

// Installs the SIGINT and SIGTERM handlers.
void ConsoleInstallStopSignals();

// True once SIGINT or SIGTERM arrived.
bool ConsoleStopRequested();

// True when a key press waits on standard input and standard input is a terminal; the key
// is left unread. A terminal in line mode delivers keys with Enter.
bool ConsoleKeyWaiting();

// Sleeps up to `timeoutMs`, returning early when a stop signal arrives (or has arrived) or,
// with `watchKeys`, when a key press waits on a terminal. Returns ConsoleStopRequested().
bool ConsoleWaitForStop(int timeoutMs, bool watchKeys);

}  // namespace trlab
