#include "server/session/session_write_queue.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>

#include "foundations/constants.h"
#include "foundations/log_numbers.h"
#include "foundations/log_summary.h"
#include "server/memory/memory_keeper.h"

namespace trlab {

namespace {

std::uint64_t roundUpToStep(std::uint64_t bytes) {
    const std::uint64_t step = SessionWriteQueue::kMemoryStep;
    return (bytes + step - 1) / step * step;
}

// Every live queue, for giveWay and endLongestIdle. Never destroyed: session threads may still
// end while the process exits. Those two only look at the list, each holding it shared; a
// queue joins or leaves holding it exclusively. (A waiting joiner does not hold back those that
// look: a search for the idle session to end never waits for giving way, which holds the
// registry while it waits for sessions' locks.)
std::shared_mutex& registryLock() {
    static auto* lock = new std::shared_mutex;
    return *lock;
}
// Endings one at a time: one sees what another ended, and does not end it again.
std::mutex& endingsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<SessionWriteQueue*>& registry() {
    static auto* queues = new std::vector<SessionWriteQueue*>;
    return *queues;
}

// The keepers of the sessions' memory make stream data give way through the registry.
[[maybe_unused]] const bool kGivesWayToKeepers =
    (SetStreamGiveWay(&SessionWriteQueue::giveWay), true);

}  // namespace

SessionWriteQueue::SessionWriteQueue(SessionWriteEnvironment& environment,
                                     SessionMemoryBudget& budget, ChunkPool& pool, Listing listing)
    : environment_(environment),
      pool_(pool),
      fifo_(pool),
      fifoCharge_(budget),
      overflowCharge_(budget),
      lastTook_(environment.now()) {
    if (listing == Listing::AtOnce) {
        join();
    }
}

SessionWriteQueue::~SessionWriteQueue() {
    leave();
    std::lock_guard<std::mutex> hold(lock_);
    unpinFront();
}

void SessionWriteQueue::join() {
    std::unique_lock<std::shared_mutex> hold(registryLock());
    if (!listed_.exchange(true)) {
        registry().push_back(this);
    }
}

void SessionWriteQueue::leave() {
    if (!listed_.exchange(false)) {
        return;
    }
    // Waits for a giving way or an ending under way, which may be looking at this queue.
    std::unique_lock<std::shared_mutex> hold(registryLock());
    auto& queues = registry();
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
}

std::uint32_t SessionWriteQueue::droppableReserve() {
    return static_cast<std::uint32_t>(std::ceil(sessionMinFreeFraction * kSessionWriteFifoSize));
}

std::uint64_t SessionWriteQueue::giveWayMargin(std::uint64_t limit) {
    return std::min<std::uint64_t>(limit / 64, 4 * StreamPiece::kStorage);
}

bool SessionWriteQueue::write(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.queuesForClient()) {
        return true;
    }
    LogSummary::Deferral lines;  // written once the session lock is let go
    if (priority >= kWriteDroppable) {
        return writeDroppable(data, length);
    }
    Pressure pressure;
    {
        std::lock_guard<std::mutex> hold(lock_);
        writeImportant(data, length, pressure);
    }
    relieve(pressure);
    return true;
}

bool SessionWriteQueue::writeAnswer(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (priority >= kWriteDroppable) {
        return write(data, length, priority);
    }
    SessionMemoryBudget& budget = fifoCharge_.budget();
    for (;;) {
        if (length == 0 || !environment_.queuesForClient()) {
            return true;
        }
        Pressure pressure;
        std::uint64_t past = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            const std::uint64_t ceiling = budget.answerCeiling();
            const auto [charge, need] = chargeFor(length);
            const std::uint64_t before = charge->held();
            if (charge->raiseWithin(need, ceiling)) {
                // Into the slack, if need be: the longest idle make room, as for important data.
                pressure.transientOver =
                    std::min(charge->held() - before, budget.transientOverLimit());
                writeImportant(data, length, pressure);  // finds its memory taken
            } else {
                const std::uint64_t after = budget.transient() + need - charge->held();
                past = after > ceiling ? after - ceiling : 1;
            }
        }
        if (past == 0) {
            relieve(pressure);
            return true;
        }
        // Requests wait for room: the answer waits for its client, or for the longest idle to
        // make room.
        endLongestIdle(past, budget, environment_.now());
        environment_.awaitRoom();
    }
}

std::pair<SessionMemoryCharge*, std::uint64_t> SessionWriteQueue::chargeFor(std::uint32_t length) {
    if (overflow_.empty() && fifo_.freeSpace() >= length) {
        return {&fifoCharge_, heldBytes(length)};
    }
    return {&overflowCharge_, roundUpToStep(overflowBytes_ + length)};
}

bool SessionWriteQueue::tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.queuesForClient()) {
        return true;
    }
    LogSummary::Deferral lines;  // written once the session lock is let go
    if (priority >= kWriteDroppable) {
        writeDroppable(data, length);
        return true;
    }
    Pressure pressure;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!overflow_.empty() || fifo_.freeSpace() < length) {
            return false;
        }
        copyImportant(data, length, pressure);
    }
    relieve(pressure);
    return true;
}

void SessionWriteQueue::relieve(const Pressure& pressure) {
    SessionMemoryBudget& budget = fifoCharge_.budget();
    if (pressure.transientOver > 0) {
        endLongestIdle(pressure.transientOver, budget, environment_.now());
    }
    askToGiveWay();
}

void SessionWriteQueue::askToGiveWay() {
    if (fifoCharge_.budget().overLimit() > 0) {
        pool_.askKeeperHere();
    }
}

bool SessionWriteQueue::writePiece(const StreamPieceRef& piece) {
    if (!piece || piece->length() == 0) {
        return false;
    }
    LogSummary::Deferral lines;  // written once the session lock is let go
    std::lock_guard<std::mutex> hold(lock_);
    if (!environment_.queuesForClient()) {
        // Ended, or its client gone: the pieces it holds go now, not when its thread next
        // runs, so that sessions ended together never hold stream data of their own.
        while (dropOldestPiece()) {
        }
        publish();
        return false;
    }
    if (!overflow_.empty()) {
        noteLost(1);
        return false;
    }
    // No window of its own: the piece stays until stream data gives way (giveWay).
    const bool wasEmpty = entries_.size() == sending_;
    queued(environment_.now());
    entries_.push_back(Entry{piece, piece->length()});
    streamQueued_ += piece->length();
    streamHeld_ += piece->footprint();
    publish();
    return wasEmpty;
}

bool SessionWriteQueue::dropOldestPiece() {
    // Neither the piece the client has begun nor those handed out for the send under way.
    std::size_t index = std::max<std::size_t>(sending_, frontSent_ > 0 ? 1 : 0);
    while (index < entries_.size() && !entries_[index].piece) {
        ++index;
    }
    if (index == entries_.size()) {
        return false;
    }
    streamQueued_ -= entries_[index].length;
    streamHeld_ -= entries_[index].piece->footprint();
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

void SessionWriteQueue::pinFront() {
    if (!frontPinned_ && frontSent_ > 0 && !entries_.empty() && entries_.front().piece) {
        entries_.front().piece->pin();
        frontPinned_ = true;
    }
}

void SessionWriteQueue::unpinFront() {
    if (frontPinned_) {
        entries_.front().piece->unpin();
        frontPinned_ = false;
    }
}

void SessionWriteQueue::queued(Clock::time_point now) {
    if (!waitingSince_) {
        waitingSince_ = now;
        lookedWhileWaiting_ = false;
    }
}

std::uint64_t SessionWriteQueue::heldBytes(std::uint32_t extra) {
    const std::uint64_t chunks = fifo_.heldChunks() + (extra > 0 ? fifo_.chunksFor(extra) : 0);
    return chunks * kMemoryStep;
}

std::uint64_t SessionWriteQueue::importantHeld() {
    return fifo_.size() + overflowBytes_;
}

bool SessionWriteQueue::copyIn(const std::uint8_t* data, std::uint32_t length, bool force) {
    const std::uint64_t need = heldBytes(length);
    if (need > fifoCharge_.held()) {
        if (force) {
            fifoCharge_.forceTo(need);
        } else if (!fifoCharge_.raiseTo(need)) {
            return false;
        }
    }
    if (!fifo_.push(data, length)) {
        publish();
        return false;
    }
    queued(environment_.now());
    if (!entries_.empty() && !entries_.back().piece) {
        entries_.back().length += length;
    } else {
        entries_.push_back(Entry{StreamPieceRef(), length});
    }
    publish();
    return true;
}

void SessionWriteQueue::publish() {
    streamShown_.store(streamHeld_, std::memory_order_relaxed);
    transientShown_.store(fifoCharge_.held() + overflowCharge_.held(), std::memory_order_relaxed);
    socketShown_.store(environment_.socketValue(), std::memory_order_relaxed);
    const bool waits = waitingSince_.has_value();
    Clock::time_point since{};
    if (waits) {
        // What the socket held before this data came counts once the session has looked
        // since: until then the client may have taken it all.
        since = lookedWhileWaiting_ && owedSince_ ? std::min(*waitingSince_, *owedSince_)
                                                  : *waitingSince_;
        since = std::max(since, lastTook_);
    }
    idleSince_.store(waits ? since.time_since_epoch().count() : kNothingWaits,
                     std::memory_order_relaxed);
    // The look's time last: whoever reads it finds its verdict or a later one.
    unacknowledgedSince_.store(
        answersUnacknowledged_ ? std::max(answersOwedSince_, lastTook_).time_since_epoch().count()
                               : kNothingWaits,
        std::memory_order_relaxed);
    unacknowledgedLookedAt_.store(lookedAt_.time_since_epoch().count(), std::memory_order_release);
}

std::uint64_t SessionWriteQueue::chargedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifoCharge_.held() + overflowCharge_.held();
}

std::uint64_t SessionWriteQueue::streamBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return streamQueued_;
}

std::uint64_t SessionWriteQueue::streamHeld() {
    std::lock_guard<std::mutex> hold(lock_);
    return streamHeld_;
}

std::uint64_t SessionWriteQueue::queuedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifo_.size() + streamQueued_;
}

std::uint64_t SessionWriteQueue::lostBlocks() {
    std::lock_guard<std::mutex> hold(lock_);
    return lost_;
}

void SessionWriteQueue::settleOverflowCharge() {
    overflowCharge_.lowerTo(roundUpToStep(overflowBytes_));
    publish();
}

void SessionWriteQueue::settleFifo() {
    // An idle ring holds nothing: the chunk the writer had begun goes back as well.
    fifo_.releaseIdle();
    fifoCharge_.lowerTo(heldBytes());
    publish();
}

unsigned SessionWriteQueue::sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit) {
    std::lock_guard<std::mutex> hold(lock_);
    unsigned count = 0;
    std::size_t handedUpTo = 0;  // entries of which something is handed out
    bool fifoTaken = false;
    std::uint32_t skipped = frontSent_;
    // The FIFO's bytes can be handed out only from its reader end: one stretch of them per
    // send, with the stream pieces around it.
    for (std::size_t index = 0; index < entries_.size() && count < most && limit > 0; ++index) {
        const Entry& entry = entries_[index];
        const std::uint32_t rest = entry.length - skipped;
        std::uint32_t handed = 0;
        if (entry.piece) {
            handed = std::min(rest, limit);
            pieces[count++] = RingPiece{entry.piece->data() + skipped, handed};
        } else {
            if (fifoTaken) {
                break;
            }
            fifoTaken = true;
            const unsigned got =
                fifo_.queuedPieces(std::min(rest, limit), pieces + count, most - count);
            for (unsigned i = 0; i < got; ++i) {
                handed += pieces[count + i].length;
            }
            count += got;
        }
        if (handed > 0) {
            handedUpTo = index + 1;
        }
        limit -= handed;
        skipped = 0;
        if (handed < rest) {
            break;
        }
    }
    sending_ = handedUpTo;
    return count;
}

void SessionWriteQueue::consume(std::uint64_t sent) {
    const Clock::time_point now = environment_.now();
    const std::optional<ClientLook> look = lookAtClient(sent, now);
    std::lock_guard<std::mutex> hold(lock_);
    sending_ = 0;
    std::uint64_t position = sentInAll_ - sent;
    const std::uint64_t answersSentBefore = answersSentEnd_;
    const bool answersWereUnacknowledged = answersUnacknowledged_;
    while (sent > 0 && !entries_.empty()) {
        Entry& entry = entries_.front();
        const std::uint32_t left = entry.length - frontSent_;
        const auto taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(sent, left));
        position += taken;
        if (!entry.piece) {
            fifo_.skip(taken);
            answersSentEnd_ = position;
        }
        sent -= taken;
        if (taken < left) {
            frontSent_ += taken;
            break;
        }
        if (entry.piece) {
            streamQueued_ -= entry.length;
            streamHeld_ -= entry.piece->footprint();
        }
        unpinFront();
        entries_.pop_front();
        frontSent_ = 0;
    }
    // A piece its client has begun cannot give way until the rest has followed.
    pinFront();
    const bool waits = !entries_.empty() || !overflow_.empty();
    if (!waits) {
        waitingSince_.reset();
    }
    if (look) {
        if (look->took) {
            lastTook_ = now;
        }
        // Data the socket holds unacknowledged waits for the client as much as what is
        // queued: its waiting goes on while what is queued has gone into the socket.
        if (!waits && !look->socketHolds) {
            owedSince_.reset();
        } else if (!owedSince_) {
            owedSince_ = now;
        }
        lookedWhileWaiting_ = true;
        // The socket's last `unacknowledged` bytes have not reached the client: answers among
        // them when they reach back before what followed the last answer.
        lookedAt_ = now;
        answersUnacknowledged_ = look->unacknowledged > sentInAll_ - answersSentEnd_;
    } else if (answersSentEnd_ != answersSentBefore) {
        answersUnacknowledged_ = true;  // until a look tells
    }
    if (answersUnacknowledged_ && !answersWereUnacknowledged) {
        answersOwedSince_ = now;
    }
    settleFifo();
}

std::optional<SessionWriteQueue::Clock::time_point> SessionWriteQueue::lookAtClientWhenDue() {
    // The session's thread alone changes what the looks found: it reads them without the lock.
    if (!answersUnacknowledged_) {
        return std::nullopt;
    }
    const Clock::time_point due = std::max(lookedAt_ + kLookAgainAfter, nextLook_);
    if (environment_.now() < due) {
        return due;
    }
    consume(0);  // looks, it being time
    return answersUnacknowledged_ ? std::optional(lookedAt_ + kLookAgainAfter) : std::nullopt;
}

std::optional<SessionWriteQueue::ClientLook> SessionWriteQueue::lookAtClient(
    std::uint64_t sent, Clock::time_point now) {
    sentInAll_ += sent;
    if (now < nextLook_) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> unacknowledged = environment_.unacknowledgedBytes();
    if (!unacknowledged) {
        return ClientLook{sent > 0, false, 0};
    }
    // The bytes sent before the session began (its greeting) shift the count by as much every
    // time; what the client took before the first look counts as taken at it.
    const std::uint64_t acknowledged = sentInAll_ - *unacknowledged;
    const bool took = std::exchange(acknowledgedSeen_, acknowledged) != acknowledged;
    const bool socketHolds = *unacknowledged > 0;
    // A client that takes its data is looked at again after a while, one that does not at once.
    nextLook_ = took || !socketHolds ? now + kLookAtClientEvery : Clock::time_point{};
    return ClientLook{took, socketHolds, *unacknowledged};
}

void SessionWriteQueue::copyImportant(const std::uint8_t* data, std::uint32_t length,
                                      Pressure& pressure) {
    if (copyIn(data, length, false)) {
        return;
    }
    // Never lost for want of memory: charged past the limit, room made once the lock is let
    // go (relieve).
    const std::uint64_t need = heldBytes(length);
    const std::uint64_t more = need > fifoCharge_.held() ? need - fifoCharge_.held() : 0;
    pressure.transientOver = std::max(
        pressure.transientOver, std::min(more, fifoCharge_.budget().transientOverLimit(more)));
    copyIn(data, length, true);
}

void SessionWriteQueue::giveWay(SessionMemoryBudget& budget, ChunkPool& pool, std::uint64_t room) {
    // Begun when what moves with the data leaves less than `room` of the limit; then a margin
    // further, so that it runs once for several new pieces rather than for each.
    const std::uint64_t limit = budget.limit();
    if (budget.transient() + budget.givable() <= (limit > room ? limit - room : 0)) {
        return;
    }
    const std::uint64_t margin = std::max(giveWayMargin(limit), room);
    const std::uint64_t target = limit > margin ? limit - margin : 0;
    LogSummary::Deferral lines;  // written once the registry and session locks are let go
    // Chunks freed meanwhile are not kept as spare: that would take the room again.
    pool.keepNoSpare(true);
    pool.letSpareGo();
    {
        std::shared_lock<std::shared_mutex> hold(registryLock());
        // The sessions by the stream data they hold, the most first.
        std::vector<std::pair<std::uint64_t, SessionWriteQueue*>> holders;
        for (SessionWriteQueue* queue : registry()) {
            const std::uint64_t held = queue->streamShown_.load(std::memory_order_relaxed);
            if (&queue->fifoCharge_.budget() == &budget && held > 0) {
                holders.emplace_back(held, queue);
            }
        }
        std::make_heap(holders.begin(), holders.end());
        // A piece shared by several sessions goes once the last of them has given it up; a
        // little below the limit, so that the next few new pieces find room; never below the
        // newest kStreamKept, which answers past the limit do not take.
        const std::uint64_t kept = std::min(SessionMemoryBudget::kStreamKept, target);
        while (!holders.empty() && budget.transient() + budget.givable() > target &&
               budget.givable() > kept) {
            SessionWriteQueue* queue = holders.front().second;
            std::pop_heap(holders.begin(), holders.end());
            holders.pop_back();
            // Down to a margin below the next that holds the most, in one go: sessions that
            // share a stream's pieces each give up a few at a time, not one by one.
            const std::uint64_t next = holders.empty() ? 0 : holders.front().first;
            const std::uint64_t level = next > margin ? next - margin : 0;
            std::uint64_t left = 0;
            std::uint64_t dropped = 0;
            {
                std::lock_guard<std::mutex> held(queue->lock_);
                while (queue->streamHeld_ > level && budget.givable() > kept &&
                       queue->dropOldestPiece()) {
                    ++dropped;
                    if (dropped * StreamPiece::kStorage >= margin &&
                        budget.transient() + budget.givable() <= target) {
                        break;
                    }
                }
                if (dropped > 0) {
                    queue->noteLost(dropped);
                    queue->publish();
                }
                left = queue->streamHeld_;
            }
            if (dropped > 0 && left > 0) {
                holders.emplace_back(left, queue);
                std::push_heap(holders.begin(), holders.end());
            }
        }
    }
    pool.keepNoSpare(false);
}

bool SessionWriteQueue::endLongestIdle(std::uint64_t bytes, SessionMemoryBudget& budget,
                                       Clock::time_point now) {
    LogSummary::Deferral lines;  // written once the registry is let go
    std::lock_guard<std::mutex> ending(endingsLock());
    std::shared_lock<std::shared_mutex> hold(registryLock());
    return endLongestIdleListed(bytes, budget, now);
}

std::optional<std::size_t> SessionWriteQueue::tryEndForClients(std::size_t clients,
                                                               SessionMemoryBudget& budget,
                                                               Clock::time_point now) {
    LogSummary::Deferral lines;  // written once the registry is let go
    std::unique_lock<std::mutex> ending(endingsLock(), std::try_to_lock);
    if (!ending.owns_lock()) {
        return std::nullopt;
    }
    std::shared_lock<std::shared_mutex> hold(registryLock(), std::try_to_lock);
    if (!hold.owns_lock()) {
        return std::nullopt;
    }
    // A session on its way out gives back a base as it goes: room for one client, whatever
    // transient data it held.
    std::size_t coming = 0;
    for (SessionWriteQueue* queue : registry()) {
        if (&queue->fifoCharge_.budget() == &budget &&
            queue->ending_.load(std::memory_order_relaxed)) {
            ++coming;
        }
    }
    if (coming < clients) {
        std::uint64_t ending = 0;
        for (const Candidate& c : candidatesToEnd(budget, now, ending, EndingFor::Clients)) {
            endCandidate(c, budget, now, EndingFor::Clients);
            if (++coming == clients) {
                break;
            }
        }
    }
    return std::min(coming, clients);
}

std::vector<SessionWriteQueue::Candidate> SessionWriteQueue::candidatesToEnd(
    SessionMemoryBudget& budget, Clock::time_point now, std::uint64_t& ending, EndingFor purpose) {
    const auto at = [](Clock::rep since) { return Clock::time_point{Clock::duration{since}}; };
    std::vector<Candidate> candidates;
    ending = 0;
    for (SessionWriteQueue* queue : registry()) {
        if (&queue->fifoCharge_.budget() != &budget) {
            continue;
        }
        // What ending it gives back of the transient data: stream data alone never makes a
        // session a candidate.
        const std::uint64_t holds = queue->transientShown_.load(std::memory_order_relaxed);
        if (queue->ending_.load(std::memory_order_relaxed)) {
            ending += holds;  // on its way out
            continue;
        }
        const Clock::rep queuedSince = queue->idleSince_.load(std::memory_order_relaxed);
        Clock::rep since = kNothingWaits;
        if (holds > 0 && queuedSince != kNothingWaits && now - at(queuedSince) >= kEndAfter) {
            since = queuedSince;
        }
        if (purpose == EndingFor::Clients) {
            // Answers in the socket wait for the client as much as those queued: the session
            // has looked at it lately, and it took nothing for kEndAfter before that look.
            const Clock::time_point looked =
                at(queue->unacknowledgedLookedAt_.load(std::memory_order_acquire));
            const Clock::rep unacknowledged =
                queue->unacknowledgedSince_.load(std::memory_order_relaxed);
            if (unacknowledged != kNothingWaits && looked - at(unacknowledged) >= kEndAfter &&
                now - looked <= 2 * kLookAgainAfter) {
                since = std::min(since, unacknowledged);
            }
        }
        if (since != kNothingWaits) {
            candidates.push_back(Candidate{since, queue, holds,
                                           queue->socketShown_.load(std::memory_order_relaxed)});
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.since < b.since; });
    return candidates;
}

void SessionWriteQueue::endCandidate(const Candidate& candidate, SessionMemoryBudget& budget,
                                     Clock::time_point now, EndingFor purpose) {
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - Clock::time_point{Clock::duration{candidate.since}});
    std::ostringstream text;
    if (purpose == EndingFor::Clients) {
        text << "A new client waits for room: the memory for client sessions is used up ("
             << (budget.fixed() >> 20) << " of " << (budget.limit() >> 20) << " MiB). Session ";
    } else {
        text << "Session write memory is used up (" << (budget.used() >> 20) << " of "
             << (budget.limit() >> 20) << " MiB). Session ";
    }
    text << candidate.socket << ", whose client has taken nothing of its data for "
         << logging::fixedDecimals(static_cast<double>(idle.count()) / 1000.0, 1)
         << " s, the longest of all, is forcibly terminated"
         << (purpose == EndingFor::Clients ? " to make room for it." : ".");
    if (purpose == EndingFor::Clients) {
        // Counted apart from the endings for memory: each has its own first line and sums.
        static auto* const forClients = new LogSummary::Site(LogSummaryKind::SessionEndedForMemory);
        ProcessLogSummary().note(*forClients, candidate.socket, 1, text.str(), now);
    } else {
        ProcessLogSummary().note(LogSummaryKind::SessionEndedForMemory, candidate.socket, 1,
                                 text.str(), now);
    }
    candidate.queue->ending_.store(true, std::memory_order_relaxed);
    candidate.queue->environment_.requestStop();
    candidate.queue->environment_.wake();
}

bool SessionWriteQueue::endLongestIdleListed(std::uint64_t bytes, SessionMemoryBudget& budget,
                                             Clock::time_point now) {
    std::uint64_t found = 0;
    for (const Candidate& c : candidatesToEnd(budget, now, found)) {
        if (found >= bytes) {
            break;
        }
        endCandidate(c, budget, now, EndingFor::Memory);
        found += c.holds;
    }
    return found >= bytes;
}

bool SessionWriteQueue::mayReadRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t held = importantHeld();
    if (held >= kReadPauseBytes) {
        return false;
    }
    // While transient data is past the limit, a session carries out a request only once its
    // client has taken the answers so far, and while the slack has room for a chunk of its
    // answers: so it does not make an answer only to hold it while it waits (writeAnswer).
    const SessionMemoryBudget& budget = fifoCharge_.budget();
    return budget.hasRoomFor(0) ||
           (held == 0 && budget.transient() + kMemoryStep <= budget.answerCeiling());
}

void SessionWriteQueue::awaitRequestRoom() {
    while (environment_.queuesForClient() && !mayReadRequests()) {
        makeRoomForRequests();
        environment_.awaitRoom();
    }
}

void SessionWriteQueue::makeRoomForRequests() {
    SessionMemoryBudget& budget = fifoCharge_.budget();
    const std::uint64_t past = budget.transientOverLimit();
    if (past > 0) {
        endLongestIdle(past, budget, environment_.now());
    }
}

void SessionWriteQueue::noteLost(std::uint64_t pieces) {
    lost_ += pieces;
    NoteStreamDataLost(environment_.socketValue(), pieces, environment_.now());
}

bool SessionWriteQueue::writeDroppable(const std::uint8_t* data, std::uint32_t length) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        const std::uint32_t free = fifo_.freeSpace();
        const double fractionAfter =
            free > length ? static_cast<double>(free - length) / kSessionWriteFifoSize : 0.0;
        // While important data waits, the room is theirs; stream data gives way to it.
        if (fractionAfter < sessionMinFreeFraction || free < length || !overflow_.empty() ||
            !copyIn(data, length, false)) {
            noteLost(1);
            return false;
        }
    }
    askToGiveWay();
    return true;
}

void SessionWriteQueue::writeImportant(const std::uint8_t* data, std::uint32_t length,
                                       Pressure& pressure) {
    const std::uint32_t free = fifo_.freeSpace();
    if (overflow_.empty() && free >= length) {
        copyImportant(data, length, pressure);
        return;
    }
    if (overflowBytes_ + length > sessionOverflowLimit) {
        terminate(TerminateReason::OverflowFull, length);
        return;
    }
    const std::uint64_t need = roundUpToStep(overflowBytes_ + length);
    if (need > overflowCharge_.held() && !overflowCharge_.raiseTo(need)) {
        const std::uint64_t more = need - overflowCharge_.held();
        pressure.transientOver = std::max(
            pressure.transientOver, std::min(more, fifoCharge_.budget().transientOverLimit(more)));
        overflowCharge_.forceTo(need);
    }
    if (overflow_.empty()) {
        std::ostringstream text;
        text << "Session write FIFO is full (free size: " << free << ", block length: " << length
             << "), attempt to write important data for the next "
             << logging::clockTime(sessionWriteGraceTime) << '.';
        ProcessLogSummary().note(LogSummaryKind::WriteBufferFull, environment_.socketValue(), 1,
                                 text.str(), environment_.now());
    }
    overflow_.push_back(WaitingBlock{{data, data + length}, environment_.now()});
    overflowBytes_ += length;
    queued(environment_.now());
    publish();
}

void SessionWriteQueue::terminate(TerminateReason reason, std::uint32_t length) {
    std::ostringstream text;
    if (reason == TerminateReason::OverflowFull) {
        text << "Session write overflow is full (" << overflowBytes_
             << " bytes waiting, block length: " << length << "). Session "
             << environment_.socketValue()
             << " considered invalid and will be forcibly terminated.";
    } else {
        text << "Session write FIFO is still full (free size: " << fifo_.freeSpace()
             << ", block length: " << length << "), after "
             << logging::clockTime(sessionWriteGraceTime) << ". Session "
             << environment_.socketValue()
             << " considered invalid and will be forcibly terminated.";
    }
    ProcessLogSummary().note(LogSummaryKind::SessionEndedForUnreadAnswers,
                             environment_.socketValue(), 1, text.str(), environment_.now());
    ending_.store(true, std::memory_order_relaxed);
    environment_.requestStop();
    overflow_.clear();
    overflowBytes_ = 0;
    settleOverflowCharge();
}

std::optional<SessionWriteEnvironment::Clock::time_point> SessionWriteQueue::moveOverflow() {
    LogSummary::Deferral lines;  // written once the session lock is let go
    std::lock_guard<std::mutex> hold(lock_);
    if (overflow_.empty()) {
        return std::nullopt;
    }
    std::uint32_t moved = 0;
    while (!overflow_.empty()) {
        const auto& bytes = overflow_.front().bytes;
        const auto length = static_cast<std::uint32_t>(bytes.size());
        if (fifo_.freeSpace() < length || !copyIn(bytes.data(), length, true)) {
            break;
        }
        moved = length;
        overflowBytes_ -= length;
        overflow_.pop_front();
    }
    settleOverflowCharge();
    if (overflow_.empty()) {
        std::ostringstream text;
        text << "Session write FIFO freed up (free size: " << fifo_.freeSpace()
             << ", block length: " << moved << "). Continue normal operation.";
        ProcessLogSummary().note(LogSummaryKind::WriteBufferFreed, environment_.socketValue(), 1,
                                 text.str(), environment_.now());
        return std::nullopt;
    }
    const auto deadline = overflow_.front().since + sessionWriteGraceTime;
    if (environment_.now() > deadline) {
        terminate(TerminateReason::WaitedTooLong,
                  static_cast<std::uint32_t>(overflow_.front().bytes.size()));
        return std::nullopt;
    }
    return deadline;
}

bool SessionWriteQueue::overflowing() {
    std::lock_guard<std::mutex> hold(lock_);
    return !overflow_.empty();
}

void SessionWriteQueue::dropAll() {
    std::lock_guard<std::mutex> hold(lock_);
    overflow_.clear();
    overflowBytes_ = 0;
    settleOverflowCharge();
    fifo_.skip(fifo_.size());
    unpinFront();
    entries_.clear();
    frontSent_ = 0;
    sending_ = 0;
    streamQueued_ = 0;
    streamHeld_ = 0;
    waitingSince_.reset();
    answersUnacknowledged_ = false;
    settleFifo();
}

std::size_t SessionWriteQueue::overflowBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return overflowBytes_;
}

}  // namespace trlab
