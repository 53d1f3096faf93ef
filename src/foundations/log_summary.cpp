/*
 * Turns events that may come at any rate into a bounded number of log lines. An event goes from
 * note() through noteIn(), which picks the tally it belongs to, to count(), which either passes
 * its text straight on or adds it to the tally and asks takeLine() whether a line is due. flush()
 * and finish() reach the same takeLine() through flushKinds(). Tallies change only under their own
 * lock, and the finished line leaves through write() after that lock is released. write() calls
 * the writer or, while a Deferral lives on the thread, appends to a thread-local list.
 */
#include "foundations/log_summary.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace trlab {

namespace {

struct KindLine {
    logging::severity_level severity;
    const char* what;  // the summed line's subject and verb
    const char* unit;  // what the amounts count; nullptr when each event is one
    const char* who;   // what the distinct numbers noted are
};

// The kind's number is the index, so the rows must stand in the order of LogSummaryKind. The
// assertion below ties the last enumerator to kKinds but does not compare the order: a new kind
// needs its row at the same position.
constexpr KindLine kKindLines[LogSummary::kKinds] = {
    {logging::warning, "Clients lost stream data", "stream blocks", "session"},
    {logging::error, "Client requests failed", nullptr, "session"},
    {logging::warning, "Writes from remote clients were refused", nullptr, "session"},
    {logging::warning, "Requests were refused for want of session memory", nullptr, "session"},
    {logging::warning, "New clients were turned away for want of session memory", nullptr,
     "session"},
    {logging::status, "Sessions were ended for want of session memory", nullptr, "session"},
    {logging::status, "Sessions were ended: their clients did not take their answers", nullptr,
     "session"},
    {logging::status, "Session write FIFOs were full, important data waiting", nullptr, "session"},
    {logging::status, "Session write FIFOs freed up", nullptr, "session"},
    {logging::error, "Client connections failed", nullptr, "session"},
    {logging::status, "Clients left while their sessions still worked for them", nullptr,
     "session"},
    {logging::error, "Device loops dropped blocks for full stream buffers and throttled", nullptr,
     "instrument"},
    {logging::error, "Blocks from instruments could not be handled", nullptr, "instrument"},
    {logging::error, "Data could not be converted or delivered for clients", nullptr, "session"},
    {logging::status, "LV sessions with burst throttling were created", nullptr, "session"},
    {logging::error, "Sessions failed", nullptr, "session"},
    {logging::warning, "Requests whose bytes stopped arriving were dropped", nullptr, "session"},
    {logging::error, "Requests to instruments failed", nullptr, "instrument"},
    {logging::error, "Device scans failed", nullptr, "instrument"},
    {logging::status, "Impedance channels changed their settings", nullptr, "instrument"},
    {logging::status, "Impedance calibration data was received, loaded or saved", nullptr,
     "instrument"},
    {logging::warning, "Server modules could not take settings as given", nullptr, "instrument"},
    {logging::error, "Server modules failed", nullptr, "instrument"},
    {logging::error, "Discovery requests were refused", nullptr, "sender"},
    {logging::warning, "Impedance channels dropped results their full stream buffers kept back",
     "results", "instrument"},
    {logging::warning, "Answers from instruments were dropped", nullptr, "instrument"},
    {logging::error, "Device loop passes found their instruments silent", nullptr, "instrument"},
};
static_assert(static_cast<int>(LogSummaryKind::DevicePassSilent) + 1 == LogSummary::kKinds,
              "a line for every kind");

// The lines held on this thread while a Deferral lives.
thread_local int deferrals = 0;
thread_local std::vector<LogSummary::Line> heldLines;
// The instrument whose bring-up this thread's notes are counted for (InstrumentBringUp).
thread_local const std::string* bringUpInstrument = nullptr;

}  // namespace

// outer_ takes the previous pointer before the body replaces it, which makes nested objects a
// chain. The thread-local pointer refers to this object's own string, so the object must end on
// the thread that made it, innermost first.
LogSummary::InstrumentBringUp::InstrumentBringUp(std::string instrument)
    : instrument_(std::move(instrument)), outer_(bringUpInstrument) {
    bringUpInstrument = &instrument_;
}

LogSummary::InstrumentBringUp::~InstrumentBringUp() {
    bringUpInstrument = outer_;
}

LogSummary::Deferral::Deferral() {
    ++deferrals;
}

LogSummary::Deferral::Deferral(HandOff handOff) : handOff_(std::move(handOff)) {
    ++deferrals;
}

// Only the outermost deferral goes past the count; an inner one leaves its lines in the shared
// list for it.
LogSummary::Deferral::~Deferral() {
    if (--deferrals > 0) {
        return;
    }
    // A writer may note more; those are written at once (no deferral lives any more).
    std::vector<Line> lines;
    // Swapped out first, so that the thread's list is already empty when the hand-off or a writer
    // runs and notes events of its own.
    lines.swap(heldLines);
    if (lines.empty()) {
        return;
    }
    if (handOff_) {
        try {
            handOff_(lines);
        } catch (...) {
            // Nowhere to hand them (no memory): written here rather than lost.
        }
    }
    // Writes whatever the hand-off left in the vector: nothing if it took all the lines, all of
    // them if there is no hand-off.
    writeLines(lines);
}

void LogSummary::write(logging::severity_level severity, std::string line) {
    if (deferrals > 0) {
        // The line keeps a pointer to this summary's writer, because one list may hold lines of
        // several summaries. The summary must therefore outlive the deferral and any thread the
        // lines are handed to.
        heldLines.push_back(Line{&writer_, severity, std::move(line)});
    } else {
        writer_(severity, line);
    }
}

void LogSummary::writeLine(logging::severity_level severity, std::string line) {
    write(severity, std::move(line));
}

void LogSummary::writeLines(const std::vector<Line>& lines) {
    for (const Line& line : lines) {
        (*line.writer)(line.severity, line.text);
    }
}

LogSummary::LogSummary(Writer writer) : writer_(std::move(writer)) {}

void LogSummary::note(LogSummaryKind kind, int who, std::uint64_t amount, std::string_view example,
                      Clock::time_point now) {
    noteIn(kind, tallies_[static_cast<int>(kind)], who, amount, example, now);
}

void LogSummary::note(Site& site, int who, std::uint64_t amount, std::string_view example,
                      Clock::time_point now) {
    // The acquire load keeps repeated notes off the mutex. The check is repeated under the lock
    // because two threads may both find the site unlisted, and a second entry would make every
    // flush visit it twice.
    if (!site.listed_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(sitesLock_);
        if (!site.listed_.load(std::memory_order_relaxed)) {
            // Listed before the flag is set: if push_back throws, the flag stays false and the
            // next note tries again.
            sites_.push_back(&site);
            site.listed_.store(true, std::memory_order_release);
        }
    }
    noteIn(site.kind_, site.tally_, who, amount, example, now);
}

// Chooses between the instrument's own tally and the shared one, counts there, and writes after
// every lock is released. A writer that notes an event itself would otherwise lock the same mutex
// twice.
void LogSummary::noteIn(LogSummaryKind kind, Tally& tally, int who, std::uint64_t amount,
                        std::string_view example, Clock::time_point now) {
    std::optional<std::string> line;
    bool counted = false;
    if (const std::string* instrument = bringUpInstrument) {
        std::unique_lock<std::mutex> instruments(instrumentsLock_);
        if (InstrumentTally* own = instrumentTally(*instrument, kind, tally, now)) {
            // Its lock before the instruments' is let go: it is not forgotten meanwhile.
            std::lock_guard<std::mutex> hold(own->tally.lock);
            instruments.unlock();
            line = count(kind, own->tally, *instrument, who, amount, example, now);
            counted = true;
        }
    }
    // Reached without a bring-up on this thread, or when no room could be made for another
    // instrument. The event then joins the shared tally and its summed line carries no instrument
    // prefix.
    if (!counted) {
        std::lock_guard<std::mutex> hold(tally.lock);
        line = count(kind, tally, {}, who, amount, example, now);
    }
    if (line) {
        write(kKindLines[static_cast<int>(kind)].severity, std::move(*line));
    }
}

std::optional<std::string> LogSummary::count(LogSummaryKind kind, Tally& tally,
                                             std::string_view instrument, int who,
                                             std::uint64_t amount, std::string_view example,
                                             Clock::time_point now) {
    const bool finished = finished_.load(std::memory_order_relaxed);
    // The window's first line comes from takeLine(), which sets windowLines to 1. Five more events
    // pass here and bring it to 6, and the seventh is counted instead. A `now` taken just before
    // another thread opened the window gives a negative difference, which still falls within it.
    if (!finished && tally.anyLine && now - tally.windowStart < kInterval &&
        tally.windowLines < kBurst && tally.events == 0) {
        // Within the open window's burst: written as itself, whole.
        ++tally.windowLines;
        return std::string(example);
    }
    ++tally.events;
    tally.amount += amount;
    if (who != kNoSession) {
        // The list stays sorted, so a binary search finds both a duplicate and the place for a new
        // number: with 3 and 7 held, 5 goes in before 7.
        const auto at = std::lower_bound(tally.sessions.begin(), tally.sessions.end(), who);
        if (at != tally.sessions.end() && *at == who) {
            // counted already
        } else if (tally.sessions.size() < kMostSessions) {
            tally.sessions.insert(at, who);
        } else {
            // The list is full and this number is not in it. Only the flag is set, so memory stays
            // bounded while the line can still say "or more".
            tally.moreSessions = true;
        }
    }
    tally.example.assign(example.substr(0, kMostExampleBytes));
    // Read before takeLine(), which sets the event count back to zero.
    const bool alone = tally.events == 1;
    std::optional<std::string> line = takeLine(kind, tally, now, finished, instrument);
    // takeLine() built the line from the stored, cut text, and here the full text is still at
    // hand: a 500-byte event goes out with 500 bytes, not 400. A lone event that had to wait for a
    // flush keeps the cut text.
    if (line && alone && example.size() > kMostExampleBytes) {
        line->assign(example);  // an event told as itself is told whole
    }
    return line;
}

// Finds or makes the instrument's entry, then its tally for the given kind or site. At the limit
// it first tries to free idle entries.
LogSummary::InstrumentTally* LogSummary::instrumentTally(const std::string& instrument,
                                                         LogSummaryKind kind,
                                                         const Tally& shared,
                                                         Clock::time_point now) {
    auto found = instruments_.find(instrument);
    if (found == instruments_.end()) {
        if (instruments_.size() >= kMostInstruments) {
            forgetIdleInstruments(now);
            if (instruments_.size() >= kMostInstruments) {
                return nullptr;
            }
        }
        found = instruments_.try_emplace(instrument).first;
    }
    // The shared tally's address serves as the key, which keeps a site apart from its kind. The
    // entry is built in place since its mutex cannot be moved, and map nodes stay put, so the
    // pointer survives later insertions.
    return &found->second.try_emplace(&shared, kind).first->second;
}

void LogSummary::forgetIdleInstruments(Clock::time_point now) {
    for (auto it = instruments_.begin(); it != instruments_.end();) {
        bool idle = true;
        for (auto& [shared, own] : it->second) {
            // Released at the end of each pass, also on break, so no mutex is held when the entry
            // is erased below. A note in progress took this lock before giving up the instruments'
            // lock, so its count is seen here.
            std::lock_guard<std::mutex> hold(own.tally.lock);
            // With nothing waiting and a window opened at 0 s, the tally is busy at 9 s and idle
            // at 10 s. One tally that is still busy keeps the whole instrument.
            if (own.tally.events != 0 ||
                (own.tally.anyLine && now - own.tally.windowStart < kInterval)) {
                idle = false;
                break;
            }
        }
        it = idle ? instruments_.erase(it) : std::next(it);
    }
}

void LogSummary::flush(Clock::time_point now) {
    flushKinds(now, false);
}

void LogSummary::finish(Clock::time_point now) {
    // Set before any kind's lock is taken: a note that takes a lock after this call let it go
    // sees it and writes its event itself.
    finished_.store(true, std::memory_order_relaxed);
    flushKinds(now, true);
}

// Goes through the kinds' tallies, then the sites', then the instruments'.
void LogSummary::flushKinds(Clock::time_point now, bool anyway) {
    for (int k = 0; k < kKinds; ++k) {
        flushTally(static_cast<LogSummaryKind>(k), tallies_[k], now, anyway);
    }
    // One at a time, with no lock held while a line is written.
    for (std::size_t i = 0;; ++i) {
        Site* site = nullptr;
        {
            std::lock_guard<std::mutex> hold(sitesLock_);
            if (i >= sites_.size()) {
                break;
            }
            site = sites_[i];
        }
        flushTally(site->kind_, site->tally_, now, anyway);
    }
    // Lines are gathered under the instruments' lock and written after it, so that slow output
    // does not hold up threads that are noting.
    std::vector<std::pair<logging::severity_level, std::string>> lines;
    {
        std::lock_guard<std::mutex> instruments(instrumentsLock_);
        for (auto& [instrument, tallies] : instruments_) {
            for (auto& [shared, own] : tallies) {
                std::lock_guard<std::mutex> hold(own.tally.lock);
                if (auto line = takeLine(own.kind, own.tally, now, anyway, instrument)) {
                    lines.emplace_back(kKindLines[static_cast<int>(own.kind)].severity,
                                       std::move(*line));
                }
            }
        }
        if (!anyway) {
            // Runs after the loop above, since it locks the same tallies again. An instrument
            // whose line was just taken has a new window open and stays.
            forgetIdleInstruments(now);
        }
    }
    for (auto& [severity, line] : lines) {
        write(severity, std::move(line));
    }
}

void LogSummary::flushTally(LogSummaryKind kind, Tally& tally, Clock::time_point now, bool anyway) {
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> hold(tally.lock);
        line = takeLine(kind, tally, now, anyway);
    }
    if (line) {
        write(kKindLines[static_cast<int>(kind)].severity, std::move(*line));
    }
}

void LogSummary::clear() {
    finished_.store(false, std::memory_order_relaxed);
    // Pointers are collected first, so the sites' lock is not held together with a tally's. The
    // sites themselves stay listed: their flag remains set, so one taken off would not be added
    // again.
    std::vector<Tally*> tallies;
    for (Tally& tally : tallies_) {
        tallies.push_back(&tally);
    }
    {
        std::lock_guard<std::mutex> hold(sitesLock_);
        for (Site* site : sites_) {
            tallies.push_back(&site->tally_);
        }
    }
    for (Tally* each : tallies) {
        Tally& tally = *each;
        std::lock_guard<std::mutex> hold(tally.lock);
        tally.anyLine = false;
        tally.windowLines = 0;
        tally.events = 0;
        tally.amount = 0;
        tally.sessions.clear();
        tally.moreSessions = false;
        tally.example.clear();
    }
    std::lock_guard<std::mutex> instruments(instrumentsLock_);
    instruments_.clear();
}

std::optional<std::string> LogSummary::takeLine(LogSummaryKind kind, Tally& tally,
                                                Clock::time_point now, bool anyway,
                                                std::string_view instrument) {
    // A tally without any line yet is due at once, which is how a first event gets written
    // immediately.
    if (tally.events == 0 || (!anyway && tally.anyLine && now - tally.windowStart < kInterval)) {
        return std::nullopt;
    }
    std::string line;
    if (tally.events == 1) {
        line = tally.example;  // one event is told as itself
    } else {
        const KindLine& kindLine = kKindLines[static_cast<int>(kind)];
        // Whole seconds, at least 1: a line written at a stop may come within the first.
        const long long seconds = std::max<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - tally.windowStart).count(), 1);
        if (!instrument.empty()) {
            line.assign(instrument);
            line += ": ";
        }
        // Twelve losses of 40 blocks by 3 sessions over 10 s read "Clients lost stream data 12
        // times (40 stream blocks) by 3 sessions in the last 10 s; the latest: ...". Events
        // already written within the burst are not in the number: of 20 in one window 6 went out,
        // and if the next comes at 12 s, the line says 15 times in the last 12 s.
        line += kindLine.what;
        line += ' ';
        line += std::to_string(tally.events);
        line += " times";
        if (kindLine.unit != nullptr) {
            line += " (" + std::to_string(tally.amount) + ' ' + kindLine.unit + ')';
        }
        if (!tally.sessions.empty()) {
            const std::size_t sessions = tally.sessions.size();
            line += " by " + std::to_string(sessions);
            line += tally.moreSessions ? " or more " : " ";
            line += kindLine.who;
            line += sessions == 1 && !tally.moreSessions ? "" : "s";
        }
        line += " in the last " + std::to_string(seconds) + " s; the latest: " + tally.example;
    }
    // The line opens the next window.
    tally.anyLine = true;
    tally.windowStart = now;
    // This line counts toward the new window's burst, so five more may follow it. The example is
    // left as it is, because the next counted event overwrites it.
    tally.windowLines = 1;
    tally.events = 0;
    tally.amount = 0;
    tally.sessions.clear();
    tally.moreSessions = false;
    return line;
}

LogSummary& ProcessLogSummary() {
    static auto* summary =
        new LogSummary([](logging::severity_level severity, std::string_view text) {
            logging::logText(severity, text);
        });
    return *summary;
}

// The text is built for each call, since any event may be the one written or quoted as the latest.
// With kNoSession the blocks still add to the amount, but no session is counted.
void NoteStreamDataLost(int session, std::uint64_t blocks, LogSummary::Clock::time_point now) {
    std::ostringstream example;
    if (session == LogSummary::kNoSession) {
        example << "No memory for stream data: " << blocks << " block"
                << (blocks == 1 ? " is" : "s are") << " lost for their subscribers.";
    } else {
        example << "Session " << session << ": its client lost " << blocks << " stream block"
                << (blocks == 1 ? "" : "s") << '.';
    }
    ProcessLogSummary().note(LogSummaryKind::StreamDataLost, session, blocks, example.str(), now);
}

// Runs at the end of the full expression, when everything streamed into the text has arrived. An
// exception leaving a destructor would end the program, so a failed note is dropped here.
LogSummaryRecord::~LogSummaryRecord() {
    try {
        ProcessLogSummary().note(site_, who_, 1, stream_.view());
    } catch (...) {
        // Logging never stops the program.
    }
}

}  // namespace trlab
