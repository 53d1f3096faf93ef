#pragma once
// Log lines for events that clients or instruments can cause at any rate: stream data a client
// lost, a request that failed or was refused, a client turned away, a session ended or held up
// for want of memory, a connection that failed; a device loop throttled by a full stream
// buffer, an instrument's block it could not handle, data the dispatcher could not convert for
// clients. Each kind is logged at most once every kInterval for the whole process, whatever
// the number of sessions, instruments, blocks or requests, so that a day of slow readers, a
// client repeating a bad request or an instrument sending faster than its data is taken leaves
// the log's other lines in place:
//   - the first event of a kind after a quiet interval (no line of its kind for kInterval) is
//     logged at once, as its own text, so that a single fault is seen promptly;
//   - the events after it are counted (how often, how much, by how many sessions or
//     instruments) and logged as one summed line with the latest event's text, once kInterval
//     has passed since the kind's last line: with the next event of the kind, or by flush()
//     when none comes.
// No event is left out of the counts. A line falls due on the thread of the note that makes it
// due; a thread that holds a lock others wait for (a session's lock, the trees lock) holds such
// lines back (Deferral) until it has let the lock go. A thread that must never wait for the
// log (the listener, which greets new clients) holds its lines back likewise, its own unsummed
// ones among them (writeLine), and hands them to another thread that writes them in order.
//
// Ownership: ProcessLogSummary() lives for the whole run (never destroyed: any thread may
//   note an event while the process exits); tests may make their own with their own writer.
// Lifetime: a LogSummary must outlive every caller of its functions.
// Thread-safety: every function may be called from any thread; a kind's counts are guarded
//   by its own mutex, and lines are written outside it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/logging.h"

namespace trlab {

// The kinds of summed events; each has its own counts, severity and line.
enum class LogSummaryKind : std::uint8_t {
    StreamDataLost,                // a session dropped stream blocks its client had not taken
    RequestFailed,                 // a client's request failed or was answered with an error
    WriteRefused,                  // a remote client's write of a node only local clients may set
    RequestRefusedForMemory,       // a request refused for want of the sessions' memory
    ConnectionRefusedForMemory,    // a new client turned away for want of the sessions' memory
    SessionEndedForMemory,         // a session ended because its client took nothing for long
    SessionEndedForUnreadAnswers,  // ... because its answers waited too long or overflowed
    WriteBufferFull,               // a session's important data found its write FIFO full
    WriteBufferFreed,              // ... and went in once its client had read
    ConnectionFailed,              // a client connection failed (a read or send error, a reset)
    ClientGone,                    // a client left while its session still carried out requests
    DeviceLoopThrottled,           // a device loop found a stream buffer full and dropped a block
    DeviceDataUnhandled,           // ... could not handle an instrument's block otherwise
    DispatchFailed,                // the dispatcher could not convert or deliver data for clients
    ImpedanceResultsDropped        // an impedance channel dropped results its full stream kept back
};

class LogSummary {
  public:
    using Clock = std::chrono::steady_clock;
    // Writes one finished line (logging::logText in the program).
    using Writer = std::function<void(logging::severity_level, std::string_view)>;

    static constexpr std::chrono::seconds kInterval{5};
    static constexpr int kKinds = 15;
    // Events whose session (or instrument) is not known pass this; they are counted, their
    // session is not.
    static constexpr int kNoSession = -1;
    // Distinct sessions (or instruments) counted per line at most; beyond it the line says
    // "or more".
    static constexpr std::size_t kMostSessions = 4096;
    // An example's text is kept up to this many bytes.
    static constexpr std::size_t kMostExampleBytes = 400;

    // A line held back, with what writes it.
    struct Line {
        const Writer* writer;
        logging::severity_level severity;
        std::string text;
    };
    // Takes the lines a Deferral held, in the order they fell due, out of the vector; what it
    // leaves there (as when it throws) is written on the deferring thread.
    using HandOff = std::function<void(std::vector<Line>&)>;

    explicit LogSummary(Writer writer);
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // Counts one event of `kind` at `now`: `amount` of what it concerns (stream blocks; 1 for
    // the other kinds) for `who` (the session's number; for the device loops' kinds the
    // instrument's serial; kNoSession when unknown), with `example` as its text, which names
    // the session or instrument. Writes the kind's line when one is due.
    void note(LogSummaryKind kind, int who, std::uint64_t amount, std::string_view example,
              Clock::time_point now = Clock::now());
    // Writes the summed line of every kind whose events wait and whose line is due at `now`.
    // Called periodically (the listener's step), so that a burst's sum is not held back.
    void flush(Clock::time_point now = Clock::now());
    // Writes a line of its own, not summed, or holds it in order with the summed lines while a
    // Deferral lives on this thread.
    void writeLine(logging::severity_level severity, std::string line);
    // Writes lines a Deferral handed over, in order.
    static void writeLines(const std::vector<Line>& lines);
    // Forgets every count and every line's time, as when made. For tests that look at the
    // first line of each of several cases.
    void clear();

    // While one lives on a thread, the lines that fall due there (of any summary) are held and
    // written when the outermost one ends. Made before a lock others wait for is taken, and so
    // ended after it is let go, it keeps the log's writing out from under the lock.
    // An outermost one made with a hand-off gives the lines to it instead of writing them; the
    // hand-off of one nested in another is not used.
    class Deferral {
      public:
        Deferral();
        explicit Deferral(HandOff handOff);
        ~Deferral();
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;

      private:
        HandOff handOff_;
    };

  private:
    struct Tally {
        std::mutex lock;
        bool anyLine = false;  // whether a line of this kind was written
        Clock::time_point lastLine;
        std::uint64_t events = 0;  // since the last line
        std::uint64_t amount = 0;
        std::vector<int> sessions;  // sorted, distinct, at most kMostSessions (or instruments)
        bool moreSessions = false;  // sessions beyond kMostSessions were seen
        std::string example;        // the latest event's text
    };

    // The line due for `tally` at `now`, its counts then emptied; nothing when none is due.
    // Called under tally.lock.
    std::optional<std::string> takeLine(LogSummaryKind kind, Tally& tally, Clock::time_point now);
    // Writes the line, or holds it while a Deferral lives on this thread.
    void write(logging::severity_level severity, std::string line);

    Writer writer_;
    Tally tallies_[kKinds];
};

// The process-wide summary; writes through logging::logText.
LogSummary& ProcessLogSummary();

// Counts, in the process-wide summary, `blocks` stream blocks that `session` (the number its
// lines name) dropped before its client took them.
void NoteStreamDataLost(int session, std::uint64_t blocks,
                        LogSummary::Clock::time_point now = LogSummary::Clock::now());

}  // namespace trlab
