#include "server/program/server_program.h"

#include <boost/exception/exception.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "foundations/exception_carrier.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "platform/console_stop.h"
#include "platform/console_timer.h"
#include "platform/memory_return.h"
#include "platform/open_file_limit.h"
#include "platform/thread_priority.h"
#include "server/memory/chunk_pool.h"
#include "server/memory/memory_keeper.h"
#include "server/memory/session_memory_budget.h"
#include "server/memory/session_stream_pieces.h"
#include "server/program/command_line.h"
#include "server/program/error_report.h"
#include "server/program/instance_tracker.h"
#include "server/program/server.h"
#include "server/session/session_capacity.h"

namespace trlab {

namespace {

// How often the stop phase asks the workers to stop again.
constexpr std::chrono::milliseconds kStopRepeat{50};

// The three-line report of the exception in flight.
void reportCurrentException() {
    const std::exception_ptr current = std::current_exception();
    try {
        std::rethrow_exception(current);
    } catch (const boost::exception&) {
        LogErrorReport(diagnosticReport(current));
    } catch (const std::exception& failure) {
        LogErrorReport(failure.what());
    } catch (...) {
        QX_LOG(logging::error) << "Error: Unhandled exception! " << diagnosticReport(current);
    }
}

// How many client sessions the descriptors allow: each session holds descriptors of its own,
// and a server that runs out of them cannot take in clients, scan for instruments or write
// its log.
struct SessionCapacity {
    OpenFileLimit limit;
    std::size_t sessions = maxSessions;
};

SessionCapacity sessionCapacityOfThisProcess(const OpenFileLimit& limit) {
    SessionCapacity capacity;
    capacity.limit = limit;
    capacity.sessions = SessionCapForDescriptors(limit.soft, CountOpenDescriptors(), maxSessions);
    return capacity;
}

void logSessionCapacity(const SessionCapacity& capacity) {
    if (!capacity.limit.error.empty()) {
        QX_LOG(logging::warning) << "Can't raise the open-file limit: " << capacity.limit.error
                                 << ".";
    }
    QX_LOG(logging::status) << "Open-file limit " << capacity.limit.soft << " (was "
                            << capacity.limit.before << ", hard limit " << capacity.limit.hard
                            << "): at most " << capacity.sessions << " client sessions at once.";
}

// Runs from the version line to the end of the stop phase; the carriers and the server
// root exist for its whole run.
int runServer(int argc, const char* const* argv, exception::ExceptionCarrier& serverCarrier,
              exception::ExceptionCarrier& workerCarrier, const SessionCapacity& capacity) {
    int exitCode = 0;
    impl::ServerImpl::Options serverOptions;
    serverOptions.sessionLimit = capacity.sessions;
    auto server = std::make_shared<Server>(serverCarrier, workerCarrier, serverOptions);
    std::unique_ptr<QXInstanceTracker> instanceGuard;
    try {
        globalServer = server;
        std::cout << server->getVersionString() << std::endl;

        instanceGuard = std::make_unique<QXInstanceTracker>();
        if (!instanceGuard->first()) {
            QX_LOG(logging::status) << "There is already an instance of this application running!";
            globalServer.reset();
            return 0;
        }

        const ServerCommandLine options = ParseServerCommandLine(argc, argv);
        if (options.help) {
            std::cout << ServerCommandLineHelp() << std::flush;
            globalServer.reset();
            return 0;
        }
        if (options.version) {
            std::cout << server->getVersionString() << std::endl;
        }
        if (options.progAlways) {
            std::cout << "Prog-always option set." << std::endl;
        }
        int open = 0;
        if (options.openOverride) {
            std::cout << "Open-override option set." << std::endl;
            open = 1;
        }
        logging::setLogLevel(options.debug);
        server->configure(static_cast<std::uint16_t>(options.port), options.progAlways, open);
        logSessionCapacity(capacity);
        ConfigureSessionMemory();
        SetStreamPieceMemory(&SessionStreamPieces());
        SessionMemoryKeeper().start();
        server->start();
        // From here on this thread waits, and then stops the server, ahead of the computer's
        // other work: a stop that waits for its turn on a busy processor takes seconds. No
        // thread is made here any more (one would inherit the priority).
        if (const int refused =
                platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical)) {
            QX_LOG(logging::debug)
                << "Couldn't raise the main thread's priority (error " << refused << ").";
        }

        for (;;) {
            if (ConsoleStopRequested() || (!options.endless && ConsoleKeyWaiting())) {
                break;
            }
            if (serverCarrier.pending()) {
                std::exception_ptr failure;
                if (serverCarrier.takeException(failure)) {
                    QX_LOG(logging::debug) << "Caught exception in a thread. Will rethrow.";
                    serverCarrier.close();
                    workerCarrier.close();
                    server->stop();
                    std::rethrow_exception(failure);
                }
            }
            ConsoleWaitForStop(1000, !options.endless);
        }
        server->stop();
        instanceGuard.reset();
    } catch (...) {
        reportCurrentException();
        exitCode = 1;
        instanceGuard.reset();
    }

    // Stop phase: wait for every worker, reporting what they still hand in. The stop goes down
    // the tree again now and then, for a worker that joined after it had passed (a device a
    // scan was starting); not at every look, which would take the processor and the children's
    // locks from the workers that are ending.
    auto lastStop = std::chrono::steady_clock::now() - kStopRepeat;
    while (!server->isFinished()) {
        for (auto* carrier : {&serverCarrier, &workerCarrier}) {
            std::exception_ptr failure;
            if (carrier->takeException(failure)) {
                LogErrorReport(diagnosticReport(failure));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastStop >= kStopRepeat) {
            server->stop();
            lastStop = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SessionMemoryKeeper().stop();
    globalServer.reset();
    server.reset();
    // Here, at this thread's priority: the process's exit would take down what the sessions'
    // pool keeps (up to the sessions' budget) on whichever of its threads ends last.
    SessionChunkPool().releaseAll();
    return exitCode;
}

}  // namespace

int ServerProgramMain(int argc, const char* const* argv) {
    // Before any thread allocates: memory that clients used goes back to the system once
    // they have left.
    MemoryConfigureAllocator();
    const OpenFileLimit fileLimit = RaiseOpenFileLimit();
    if (!logging::initLogging()) {
        return 1;
    }
    // From here on SIGINT and SIGTERM end the run in order (a second one at once).
    ConsoleInstallStopSignals();
    int exitCode = 1;
    try {
        unsigned period = 0;
        if (!ConsoleTimerMinPeriod(period)) {
            QX_LOG(logging::error) << "Can not determine timer minimum resolution, timer will "
                                      "not be set. This may affect server performance.";
            period = 0;
        } else {
            ConsoleTimerBeginPeriod(period);
        }
        {
            exception::ExceptionCarrier serverCarrier;
            exception::ExceptionCarrier workerCarrier;
            exitCode = runServer(argc, argv, serverCarrier, workerCarrier,
                                 sessionCapacityOfThisProcess(fileLimit));
        }
        if (period != 0) {
            ConsoleTimerEndPeriod(period);
        }
    } catch (const std::exception& failure) {
        std::cout << "Sever error '" << failure.what()
                  << "' caught during server start. Will immediately stop." << std::endl;
        exitCode = 1;
    } catch (...) {
        std::cout << "Unhandled exception caught during server start. Will immediately stop."
                  << std::endl;
        exitCode = 1;
    }
    // Every thread that notes events has ended with the server root (and the lines the
    // listener handed over are written by then): the counts still waiting, and whatever is
    // noted from here on, are written before the log closes.
    ProcessLogSummary().finish();
    logging::shutdownLogging();
    return exitCode;
}

}  // namespace trlab
