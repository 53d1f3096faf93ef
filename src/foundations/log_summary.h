#pragma once
// Log lines for events that clients or instruments can cause at any rate: stream data a client
// lost, a request that failed or was refused, a client turned away, a session made, failed,
// ended or held up for want of memory, a connection that failed; a device loop throttled by a
// full stream buffer, an instrument's block it could not handle, a request it could not carry
// out, a pass that found the instrument silent, a device scan that failed; data the dispatcher
// could not convert for clients; what the server modules changed or could not take; a
// discovery request refused. Each kind writes at
// most kBurst lines every kInterval for the whole process, whatever the number of sessions,
// instruments, blocks or requests, so that a day of slow readers, a client repeating a bad
// request or reconnecting non-stop, or an instrument sending faster than its data is taken
// leaves the log's other lines in place, while a rare event's few lines stay whole:
//   - a kind's line opens a window of kInterval when none is open; in it the kind's first
//     kBurst lines are written at once, each event as its own text;
//   - the events past the burst are counted (how often, how much, by how many sessions or
//     instruments) and logged as one summed line with the latest event's text, once the window
//     has passed: with the next event of the kind, or by flush() when none comes, or by
//     finish() at the end of the run, whichever is first. That line opens the next window.
// A place whose events must not hide those of the kind's other places (what the server
// modules log: a range change, a gating, an enable) counts at a Site of its own, with the
// kind's severity and words (QX_LOG_SUMMED makes one per use).
// What a thread notes while an InstrumentBringUp lives on it (an instrument's bring-up: its
// calibration files, its modules' first settings) counts apart for that instrument, kind by kind
// and site by site, so that any number of instruments brought up together each write their few
// lines whole; a summed line of such counts begins with the instrument's name. At most
// kMostInstruments instruments are counted apart at once; one beyond them, while none of those is
// idle, counts with the others as before.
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
//   by its own mutex, the instruments counted apart by one more (taken before a kind's), and
//   lines are written outside them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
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
    ThrottledSessionCreated,       // a session switched to binary with burst throttling
    SessionFailed,                 // a session failed (its input handler, its wait, its teardown)
    UnfinishedRequestDropped,      // a request whose bytes stopped arriving was dropped
    DeviceRequestFailed,           // a request to an instrument could not be sent or answered
    DeviceScanFailed,              // a scan for instruments failed (one a client asked for too)
    ImpedanceSettingsChanged,      // an impedance channel changed a range, gain, filter or enable
    ImpedanceCalibration,          // impedance calibration data received, loaded or saved
    ModuleSettingRefused,          // a server module could not take a setting as given
    ModuleFailed,                  // a server module failed (an operation, a node, its data)
    DiscoveryRequestRefused,       // a discovery request was refused
    ImpedanceResultsDropped,       // an impedance channel dropped results its full stream kept back
    DeviceAnswerDropped,           // an instrument's answer was dropped: late, short or out of step
    DevicePassSilent               // a device loop's pass found its instrument silent
};

class LogSummary {
  public:
    using Clock = std::chrono::steady_clock;

  private:
    struct Tally {
        std::mutex lock;
        bool anyLine = false;           // whether a line of this kind was written
        Clock::time_point windowStart;  // when the open window's first line was written
        int windowLines = 0;            // lines written in the open window
        std::uint64_t events = 0;       // counted past the burst, not written yet
        std::uint64_t amount = 0;
        std::vector<int> sessions;  // sorted, distinct, at most kMostSessions (or instruments)
        bool moreSessions = false;  // sessions beyond kMostSessions were seen
        std::string example;        // the latest event's text
    };

  public:
    // Writes one finished line (logging::logText in the program).
    using Writer = std::function<void(logging::severity_level, std::string_view)>;

    // A kind's window, and its lines per window at most (its summed line included).
    static constexpr std::chrono::seconds kInterval{10};
    static constexpr int kBurst = 6;
    static constexpr int kKinds = 27;
    // Events whose session (or instrument) is not known pass this; they are counted, their
    // session is not.
    static constexpr int kNoSession = -1;
    // Distinct sessions (or instruments) counted per line at most; beyond it the line says
    // "or more".
    static constexpr std::size_t kMostSessions = 4096;
    // An example's text is kept up to this many bytes (an event written at once as itself is
    // written whole).
    static constexpr std::size_t kMostExampleBytes = 400;
    // Instruments whose bring-ups are counted apart at once, at most.
    static constexpr std::size_t kMostInstruments = 128;

    // A place in the code that notes events of one kind apart from the kind's other places:
    // its own first line, count and latest text, so that events of one kind from different
    // places (an impedance channel's range change, its gating, its enable) do not hide one
    // another, while each place repeated at any rate is still summed. Made once per place and
    // never destroyed (any thread may note while the process exits); QX_LOG_SUMMED makes one
    // per use. Noted through one summary only.
    class Site {
      public:
        explicit Site(LogSummaryKind kind) : kind_(kind) {}
        Site(const Site&) = delete;
        Site& operator=(const Site&) = delete;

      private:
        friend class LogSummary;
        const LogSummaryKind kind_;
        Tally tally_;
        std::atomic<bool> listed_{false};  // in its summary's sites_
    };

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
    // Counts one event at `site`, with its own counts and its kind's severity and words.
    void note(Site& site, int who, std::uint64_t amount, std::string_view example,
              Clock::time_point now = Clock::now());
    // Writes the summed line of every kind (and site) whose events wait and whose line is due
    // at `now`.
    // Called periodically (the housekeeping's step), so that a burst's sum is not held back.
    void flush(Clock::time_point now = Clock::now());
    // Writes the line of every kind (and site) whose events wait, due or not (its last line),
    // and from
    // then on each event at once as itself: at the end of the run, once the threads that note
    // events have ended, so that none noted before is lost and none noted after waits for a
    // flush that no longer comes.
    void finish(Clock::time_point now = Clock::now());
    // Writes a line of its own, not summed, or holds it in order with the summed lines while a
    // Deferral lives on this thread.
    void writeLine(logging::severity_level severity, std::string line);
    // Writes lines a Deferral handed over, in order.
    static void writeLines(const std::vector<Line>& lines);
    // Forgets every count and every line's time (its sites' too), and a finish, as when made.
    // For tests that look at the first line of each of several cases.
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

    // While one lives on a thread, what that thread notes (in any summary) is counted apart for
    // the instrument it names (its name as its lines give it, "DEV" and the serial). Made by the
    // device loop while it brings its instrument up; nested ones name the innermost.
    class InstrumentBringUp {
      public:
        explicit InstrumentBringUp(std::string instrument);
        ~InstrumentBringUp();
        InstrumentBringUp(const InstrumentBringUp&) = delete;
        InstrumentBringUp& operator=(const InstrumentBringUp&) = delete;

      private:
        std::string instrument_;
        const std::string* outer_;
    };

  private:
    // One instrument's counts of one kind or site, while its bring-up's lines are counted apart.
    struct InstrumentTally {
        explicit InstrumentTally(LogSummaryKind k) : kind(k) {}
        const LogSummaryKind kind;
        Tally tally;
    };
    // An instrument's tallies, by the kind's or site's own tally.
    using InstrumentTallies = std::map<const Tally*, InstrumentTally>;

    // Counts one event of `kind` in `tally` (the kind's or a site's), as note() tells; in the
    // instrument's own tally while an InstrumentBringUp lives on this thread.
    void noteIn(LogSummaryKind kind, Tally& tally, int who, std::uint64_t amount,
                std::string_view example, Clock::time_point now);
    // Counts the event in `tally`, whose lock the caller holds; the line due, if any.
    std::optional<std::string> count(LogSummaryKind kind, Tally& tally,
                                     std::string_view instrument, int who, std::uint64_t amount,
                                     std::string_view example, Clock::time_point now);
    // The instrument's tally for `shared` (a kind's or a site's), made when it has none; nothing
    // when kMostInstruments others are counted apart and none of them is idle at `now`.
    // Called under instrumentsLock_.
    InstrumentTally* instrumentTally(const std::string& instrument, LogSummaryKind kind,
                                     const Tally& shared, Clock::time_point now);
    // Forgets the instruments whose tallies are all idle at `now`: nothing waits, and their
    // windows have passed, so that counting afresh writes the same lines. Called under
    // instrumentsLock_.
    void forgetIdleInstruments(Clock::time_point now);
    // Writes the line due for `tally`, if any (see takeLine).
    void flushTally(LogSummaryKind kind, Tally& tally, Clock::time_point now, bool anyway);

    // The line due for `tally` at `now` (when `anyway`, whenever events wait), its counts then
    // emptied; nothing when none is due. Called under tally.lock.
    // A summed line begins with `instrument` and a colon when one is given.
    std::optional<std::string> takeLine(LogSummaryKind kind, Tally& tally, Clock::time_point now,
                                        bool anyway, std::string_view instrument = {});
    // flush() (`anyway` false) and finish() (true).
    void flushKinds(Clock::time_point now, bool anyway);
    // Writes the line, or holds it while a Deferral lives on this thread.
    void write(logging::severity_level severity, std::string line);

    Writer writer_;
    // Set by finish(); read under a tally's lock, so that each event is either in the counts
    // finish() takes or written by its own note.
    std::atomic<bool> finished_{false};
    Tally tallies_[kKinds];
    std::mutex sitesLock_;
    std::vector<Site*> sites_;  // guarded by sitesLock_; each noted once at least
    // Taken before a tally's lock, never after it.
    std::mutex instrumentsLock_;
    // Guarded by instrumentsLock_; at most kMostInstruments.
    std::map<std::string, InstrumentTallies, std::less<>> instruments_;
};

// The process-wide summary; writes through logging::logText.
LogSummary& ProcessLogSummary();

// Counts, in the process-wide summary, `blocks` stream blocks that `session` (the number its
// lines name) dropped before its client took them.
void NoteStreamDataLost(int session, std::uint64_t blocks,
                        LogSummary::Clock::time_point now = LogSummary::Clock::now());

// One event's text under construction, counted in the process-wide summary at its site when
// the object ends. Use through QX_LOG_SUMMED.
class LogSummaryRecord {
  public:
    explicit LogSummaryRecord(LogSummary::Site& site, int who = LogSummary::kNoSession)
        : site_(site), who_(who) {}
    LogSummaryRecord(const LogSummaryRecord&) = delete;
    LogSummaryRecord& operator=(const LogSummaryRecord&) = delete;
    ~LogSummaryRecord();

    std::ostream& stream() { return stream_; }

  private:
    LogSummary::Site& site_;
    int who_;
    std::ostringstream stream_;
};

}  // namespace trlab

// Composes a text as QX_LOG does and counts it in the process-wide summary as an event of
// `kind` (and, when given, of `who`; see LogSummary::note) at a site of its own, one per use:
//
//     QX_LOG_SUMMED(trlab::LogSummaryKind::ModuleFailed) << "text " << 42;
#define QX_LOG_SUMMED(kind, ...)                                       \
    ::trlab::LogSummaryRecord([]() -> ::trlab::LogSummary::Site& {     \
        static auto* const site = new ::trlab::LogSummary::Site(kind); \
        return *site;                                                  \
    }() __VA_OPT__(, ) __VA_ARGS__)                                    \
        .stream()
