// Starting a thread at normal priority from a thread that runs lower.
//
// A new thread inherits its creator's nice value, and an unprivileged process may raise a
// thread's nice value but never lower it again. A worker started by a low-priority thread
// (a session by the listener, the USB I/O thread by the device loop) would therefore stay
// low for good, however high it asks to run. startThreadAtNormalPriority creates the thread
// from a launcher thread that runs at normal priority whenever the caller runs lower; the
// new thread may then lower (or, with the privilege, raise) its own priority as it likes.
//
// Ownership: the returned std::thread belongs to the caller, as from its constructor. The
//   launcher is the process's own, started by the first call (so that it inherits the
//   priority of the process's first starter, normally the main thread) and never stopped.
// Thread-safety: may be called from any thread.
#pragma once

#include <functional>
#include <thread>

namespace trlab::platform {

// Starts `body` on a new thread whose nice value is at most the normal one (0), or the
// caller's when that is lower. Throws std::system_error when no thread can be created.
std::thread startThreadAtNormalPriority(std::function<void()> body);

}  // namespace trlab::platform
