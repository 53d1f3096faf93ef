/*
 * Turns stop signals into a counter that can be polled and a pipe byte that ends a sleep. The
 * handler keeps to atomics, write and _exit, which are allowed in a signal handler. Install the
 * handlers before waiting: without the pipe, ConsoleWaitForStop has no descriptor to watch for a
 * stop.
 */
#include "platform/console_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace trlab {

namespace {

std::atomic<int> signalCount{0};
// A self-pipe wakes ConsoleWaitForStop when a signal arrives.
int wakeRead = -1;
int wakeWrite = -1;

void onStopSignal(int) {
    // fetch_add returns the old count: 0 for the first signal, 1 for the second, which exits here.
    if (signalCount.fetch_add(1) >= 1) {
        _exit(1);
    }
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
    }
}

}  // namespace

void ConsoleInstallStopSignals() {
    if (wakeRead < 0) {
        int fds[2];
        // Non-blocking, so a full pipe cannot stall the handler.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool ConsoleStopRequested() {
    return signalCount.load() > 0;
}

bool ConsoleKeyWaiting() {
    if (::isatty(STDIN_FILENO) != 1) {
        return false;
    }
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

bool ConsoleWaitForStop(int timeoutMs, bool watchKeys) {
    if (ConsoleStopRequested()) {
        return true;
    }
    pollfd entries[2];
    nfds_t count = 0;
    if (wakeRead >= 0) {
        entries[count++] = pollfd{wakeRead, POLLIN, 0};
    }
    if (watchKeys && ::isatty(STDIN_FILENO) == 1) {
        entries[count++] = pollfd{STDIN_FILENO, POLLIN, 0};
    }
    ::poll(entries, count, timeoutMs);
    // A key press also gives false here; ConsoleKeyWaiting tells it from a timeout.
    return ConsoleStopRequested();
}

}  // namespace trlab
