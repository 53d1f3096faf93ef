#include "server/session_write_queue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "foundations/constants.h"
#include "foundations/logging.h"

namespace trlab {

namespace {

// The grace time as hh:mm:ss.
std::string graceTimeText() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(sessionWriteGraceTime).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>((seconds / 60) % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::uint64_t roundUpToStep(std::uint64_t bytes) {
    const std::uint64_t step = SessionWriteQueue::kMemoryStep;
    return (bytes + step - 1) / step * step;
}

// Given up in one go at least, so that an idle session is not woken for every block, and
// the writers that find the budget used up look through the sessions once per MiB given
// back, not once per block.
constexpr std::uint64_t kSmallestShed = 1u << 20;

// Every live queue, for endIdleClients, and those that hold stream data, for
// reclaimFromIdle (kept as they come to hold some and give the last of it up, so that asking
// for room looks at those that might have some, not at every session). Never destroyed:
// session threads may still end while the process exits.
std::mutex& registryLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<SessionWriteQueue*>& registry() {
    static auto* queues = new std::vector<SessionWriteQueue*>;
    return *queues;
}
std::vector<SessionWriteQueue*>& holdingStream() {
    static auto* queues = new std::vector<SessionWriteQueue*>;
    return *queues;
}

}  // namespace

SessionWriteQueue::SessionWriteQueue(SessionWriteEnvironment& environment,
                                     SessionMemoryBudget& budget, ChunkPool& pool)
    : environment_(environment),
      fifo_(std::make_shared<SessionWriteFifo>(pool)),
      atMostHalfAt_(environment.now()),
      paceMarks_{PaceMark{environment.now(), 0, 0}},
      fifoCharge_(budget),
      overflowCharge_(budget) {
    std::lock_guard<std::mutex> hold(registryLock());
    registry().push_back(this);
}

SessionWriteQueue::~SessionWriteQueue() {
    {
        std::lock_guard<std::mutex> hold(registryLock());
        auto& queues = registry();
        queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
        if (holdingAt_ != kNotHolding) {
            leaveHoldingStream();
        }
    }
    // Asked of it and never given up: no longer on its way.
    fifoCharge_.budget().noteReclaimDone(shedWanted_.exchange(0));
    fifoCharge_.budget().noteStreamHeld(0, sheddable_.load(std::memory_order_relaxed));
}

std::uint32_t SessionWriteQueue::droppableReserve() {
    return static_cast<std::uint32_t>(std::ceil(sessionMinFreeFraction * kSessionWriteFifoSize));
}

bool SessionWriteQueue::write(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.queuesForClient()) {
        return true;
    }
    bool queued = true;
    if (priority >= kWriteDroppable) {
        queued = writeDroppable(data, length);
    } else {
        writeImportant(data, length, priority);
    }
    // Counted once the block is dealt with: whether the client keeps pace is judged by what
    // came before it.
    offered_.fetch_add(length, std::memory_order_relaxed);
    return queued;
}

bool SessionWriteQueue::tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.queuesForClient()) {
        return true;
    }
    if (priority >= kWriteDroppable) {
        writeDroppable(data, length);
        offered_.fetch_add(length, std::memory_order_relaxed);
        return true;
    }
    std::lock_guard<std::mutex> hold(lock_);
    const bool written =
        overflow_.empty() && fifo_->freeSpace() >= length && copyIn(data, length, true, false);
    if (written) {
        offered_.fetch_add(length, std::memory_order_relaxed);
    }
    return written;
}

std::uint64_t SessionWriteQueue::readPosition() {
    return written_ - fifo_->size();
}

std::uint64_t SessionWriteQueue::heldBytes(std::uint32_t extra) {
    const std::uint64_t chunks = fifo_->heldChunks() + (extra > 0 ? fifo_->chunksFor(extra) : 0);
    return chunks * kMemoryStep;
}

std::uint64_t SessionWriteQueue::importantHeld() {
    const std::uint64_t queued = written_ - readPosition() - givenUpQueued_;
    return (queued > streamQueued_ ? queued - streamQueued_ : 0) + overflowBytes_;
}

bool SessionWriteQueue::copyIn(const std::uint8_t* data, std::uint32_t length, bool force,
                               bool droppable) {
    const std::uint64_t need = heldBytes(length);
    if (need > fifoCharge_.held()) {
        if (force) {
            fifoCharge_.forceTo(need);
        } else if (!fifoCharge_.raiseTo(need)) {
            return false;
        }
    }
    const bool wasEmpty = fifo_->size() == 0;
    if (!fifo_->push(data, length)) {
        return false;
    }
    if (wasEmpty) {
        // The client has had nothing to read until now: its clock starts here.
        progressAt_.store(environment_.now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (droppable) {
        streamBlocks_.push_back(Stretch{written_, written_ + length});
        streamQueued_ += length;
        changeSheddable(length, 0);
    }
    written_ += length;
    return true;
}

std::uint64_t SessionWriteQueue::chargedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifoCharge_.held() + overflowCharge_.held();
}

void SessionWriteQueue::settleOverflowCharge() {
    overflowCharge_.lowerTo(roundUpToStep(overflowBytes_));
}

std::uint32_t SessionWriteQueue::sendable() {
    RingPiece first{};
    return sendablePieces(&first, 1, fifo_->readableInPlace()) == 1 ? first.length : 0;
}

unsigned SessionWriteQueue::sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit) {
    std::lock_guard<std::mutex> hold(lock_);
    for (;;) {
        const std::uint64_t read = readPosition();
        if (givenUp_.empty() || givenUp_.front().start > read) {
            if (!givenUp_.empty()) {
                limit = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(limit, givenUp_.front().start - read));
            }
            return fifo_->queuedPieces(limit, pieces, most);
        }
        // Given up: consumed without being sent (its chunks went back when it was given up).
        const std::uint64_t left = givenUp_.front().end > read ? givenUp_.front().end - read : 0;
        if (!fifo_->skip(static_cast<std::uint32_t>(left))) {
            return 0;
        }
        givenUpQueued_ -= givenUp_.front().end - givenUp_.front().start;
        givenUp_.pop_front();
    }
}

void SessionWriteQueue::afterRead(std::uint64_t sent, bool socketFull,
                                  std::uint64_t unacknowledged) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = environment_.now();
    // Only what went out counts: stream data given up is passed over without the client.
    if (sent > 0) {
        sent_ += sent;
        progressAt_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    bool proven = provenReader_.load(std::memory_order_relaxed);
    if (!proven) {
        foundFull_ = foundFull_ || socketFull;
        // Looked at only when something went out (`unacknowledged` is then current).
        proven = sent > 0 && sent_ > unacknowledged && sent_ - unacknowledged >= kReadProof;
        provenReader_.store(proven, std::memory_order_relaxed);
    }
    const bool stuck = foundFull_ && !proven;
    everRead_.store(sent_ > 0, std::memory_order_relaxed);
    fullBeforeRead_.store(stuck, std::memory_order_relaxed);
    if (sent > 0 && !stuck) {
        shedSinceRead_ = false;
    }
    if (fifo_->size() <= kSessionWriteFifoSize / 2) {
        atMostHalfAt_ = now;
    }
    settleRead();
}

void SessionWriteQueue::settleRead() {
    const std::uint64_t read = readPosition();
    while (!streamBlocks_.empty() && streamBlocks_.front().end <= read) {
        const std::uint64_t length = streamBlocks_.front().end - streamBlocks_.front().start;
        streamQueued_ -= length;
        changeSheddable(0, length);
        streamBlocks_.pop_front();
    }
    // An idle ring holds nothing: the chunk the writer had begun goes back as well.
    fifo_->releaseIdle();
    fifoCharge_.lowerTo(heldBytes());
}

bool SessionWriteQueue::reads(SessionWriteEnvironment::Clock::time_point now) const {
    return everRead_.load(std::memory_order_relaxed) && !stoppedReading(now);
}

bool SessionWriteQueue::stoppedReading(SessionWriteEnvironment::Clock::time_point now) const {
    return fullBeforeRead_.load(std::memory_order_relaxed) || idle(now);
}

bool SessionWriteQueue::idle(SessionWriteEnvironment::Clock::time_point now) const {
    const SessionWriteEnvironment::Clock::time_point since{
        SessionWriteEnvironment::Clock::duration{progressAt_.load(std::memory_order_relaxed)}};
    // A client with nothing to read is not idle, however long ago it last read.
    return fifo_->size() > 0 && now - since >= kReaderStallLimit;
}

namespace {

// A session whose client does not read, and what it holds that could make room.
struct IdleCandidate {
    SessionWriteQueue* queue;
    std::uint64_t holds;
};

// Acts on the candidates, those that hold the most first, until they have yielded `bytes`;
// `take` acts on one, given what is still missing, and returns what it yields. True when
// enough was found.
template <class Take>
bool takeLargestFirst(std::vector<IdleCandidate>& candidates, std::uint64_t bytes, Take take) {
    std::sort(candidates.begin(), candidates.end(),
              [](const IdleCandidate& a, const IdleCandidate& b) { return a.holds > b.holds; });
    std::uint64_t found = 0;
    for (const IdleCandidate& c : candidates) {
        if (found >= bytes) {
            break;
        }
        found += take(c, bytes - found);
    }
    return found >= bytes;
}

}  // namespace

bool SessionWriteQueue::reclaimFromIdle(std::uint64_t bytes, const SessionWriteQueue* asking,
                                        SessionMemoryBudget& budget) {
    // Room asked for and not yet given up is on its way: a writer that finds the budget used
    // up right after another does not look through every session again.
    if (budget.reclaimAsked() >= bytes) {
        return true;
    }
    std::vector<IdleCandidate> candidates;
    std::lock_guard<std::mutex> hold(registryLock());
    for (SessionWriteQueue* queue : holdingStream()) {
        if (queue == asking || &queue->fifoCharge_.budget() != &budget) {
            continue;
        }
        const std::uint64_t holds = queue->sheddable_.load(std::memory_order_relaxed);
        const std::uint64_t asked = queue->shedWanted_.load(std::memory_order_relaxed);
        if (holds > asked && queue->stoppedReading(queue->environment_.now())) {
            candidates.push_back(IdleCandidate{queue, holds - asked});
        }
    }
    return takeLargestFirst(
        candidates, bytes, [&budget](const IdleCandidate& c, std::uint64_t missing) {
            const std::uint64_t ask = std::min(c.holds, std::max(missing, kSmallestShed));
            c.queue->shedWanted_.fetch_add(ask, std::memory_order_relaxed);
            budget.noteReclaimAsked(ask);
            c.queue->environment_.wake();
            return ask;
        });
}

bool SessionWriteQueue::endIdleClients(std::uint64_t bytes, SessionMemoryBudget& budget) {
    std::vector<IdleCandidate> candidates;
    std::lock_guard<std::mutex> hold(registryLock());
    for (SessionWriteQueue* queue : registry()) {
        if (&queue->fifoCharge_.budget() != &budget || !queue->environment_.queuesForClient()) {
            continue;
        }
        // Writers take a queue's lock before the registry's: a busy one is passed over.
        std::unique_lock<std::mutex> own(queue->lock_, std::try_to_lock);
        if (own && queue->stoppedReading(queue->environment_.now())) {
            candidates.push_back(
                IdleCandidate{queue, queue->fifoCharge_.held() + queue->overflowCharge_.held()});
        }
    }
    return takeLargestFirst(candidates, bytes, [](const IdleCandidate& c, std::uint64_t) {
        QX_LOG(logging::status) << "Session " << c.queue->environment_.socketValue()
                                << " ended: its client does not read, and a new client needs "
                                   "the memory it holds.";
        c.queue->environment_.requestStop();
        c.queue->environment_.wake();
        return c.holds;
    });
}

void SessionWriteQueue::changeSheddable(std::uint64_t added, std::uint64_t removed) {
    const std::uint64_t before = sheddable_.load(std::memory_order_relaxed);
    const std::uint64_t after = before + added - removed;
    sheddable_.store(after, std::memory_order_relaxed);
    fifoCharge_.budget().noteStreamHeld(added, removed);
    if ((before == 0) == (after == 0)) {
        return;
    }
    std::lock_guard<std::mutex> hold(registryLock());
    if (after > 0) {
        holdingAt_ = holdingStream().size();
        holdingStream().push_back(this);
    } else {
        leaveHoldingStream();
    }
}

void SessionWriteQueue::leaveHoldingStream() {
    auto& queues = holdingStream();
    queues[holdingAt_] = queues.back();
    queues[holdingAt_]->holdingAt_ = holdingAt_;
    queues.pop_back();
    holdingAt_ = kNotHolding;
}

bool SessionWriteQueue::shedIfAsked() {
    if (shedWanted_.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const std::uint64_t asked = shedWanted_.exchange(0);
    fifoCharge_.budget().noteReclaimDone(asked);
    const std::uint64_t wanted = std::max(asked, kSmallestShed);
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t read = readPosition();
    std::uint64_t freed = 0;
    std::vector<Stretch> stretches;
    // Oldest first; the block the client has begun to receive stays whole.
    auto block = streamBlocks_.begin();
    while (block != streamBlocks_.end() && block->start < read) {
        ++block;
    }
    while (block != streamBlocks_.end() && freed < wanted) {
        if (!stretches.empty() && stretches.back().end == block->start) {
            stretches.back().end = block->end;
        } else {
            stretches.push_back(*block);
        }
        freed += block->end - block->start;
        block = streamBlocks_.erase(block);
    }
    if (freed == 0) {
        return false;
    }
    streamQueued_ -= freed;
    changeSheddable(0, freed);
    givenUpQueued_ += freed;
    for (const Stretch& stretch : stretches) {
        if (!givenUp_.empty() && givenUp_.back().end == stretch.start) {
            givenUp_.back().end = stretch.end;
        } else {
            givenUp_.push_back(stretch);
        }
        // Nothing of these is read any more (the reader skips them), and the writer reaches
        // their chunks again only after the reader has passed them.
        fifo_->discard(stretch.start, stretch.end);
    }
    warningCounter_ += static_cast<std::uint32_t>(stretches.size());
    shedSinceRead_ = true;
    LogSessionMemoryRefusal(SessionMemoryRefusal::StreamData,
                            "Stream data queued for session " +
                                std::to_string(environment_.socketValue()) +
                                " given up (its client does not read; others need the room)",
                            fifoCharge_.budget());
    fifoCharge_.lowerTo(heldBytes());
    return true;
}

bool SessionWriteQueue::mayReadRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t held = importantHeld();
    if (held >= kReadPauseBytes) {
        return false;
    }
    // The last eighth of the budget is left to new clients and to those that read: answers
    // held for clients that do not read never lock the others out.
    return held == 0 || fifoCharge_.budget().hasRoomOutsideReserve(0) ||
           (held <= kReadAllowance && reads(environment_.now()));
}

bool SessionWriteQueue::nearsReadLimit() {
    std::lock_guard<std::mutex> hold(lock_);
    return importantHeld() >= kReadPauseBytes / 2 ||
           !fifoCharge_.budget().hasRoomFor(kReadPauseBytes);
}

void SessionWriteQueue::noteDrop(std::uint32_t free, double fractionAfter, std::uint32_t length,
                                 bool noMemory) {
    const std::uint32_t old = warningCounter_++;
    if (old % sessionDropLogInterval != 0) {
        return;
    }
    if (noMemory) {
        LogSessionMemoryRefusal(
            SessionMemoryRefusal::StreamData,
            "Stream data for session " + std::to_string(environment_.socketValue()) + " dropped",
            fifoCharge_.budget());
        return;
    }
    if (logging::isEnabled(logging::warning)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session overflow (%0.2f free (%0.2f if write happens), free size: "
                      "%lu, block length: %lu, warningCounter: %u). ",
                      fifo_->freeFraction(), fractionAfter, static_cast<unsigned long>(free),
                      static_cast<unsigned long>(length), old);
        QX_LOG(logging::warning) << text << "Demodulator data or RTK CPU data will be dropped.";
    }
}

bool SessionWriteQueue::writeDroppable(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    const double fractionAfter =
        free > length ? static_cast<double>(free - length) / kSessionWriteFifoSize : 0.0;
    // While important data waits, the room is theirs.
    if (fractionAfter < sessionMinFreeFraction || free < length || !overflow_.empty()) {
        noteDrop(free, fractionAfter, length, false);
        return false;
    }
    if (!environment_.queuesForClient()) {
        return false;
    }
    // A client that does not read gets no stream data out of the budget's reserve: room
    // given up for a reader or a new client would otherwise be taken again at once by the
    // idle ones, each block copied and its pages faulted in, over and over, only to be
    // given up again.
    const bool reads = this->reads(environment_.now());
    if (!reads && shedSinceRead_) {
        // It gave up stream data for others and has not read since: what it would get now
        // would only be given up again.
        noteDrop(free, fractionAfter, length, true);
        return false;
    }
    if (!reads) {
        const std::uint64_t need = heldBytes(length);
        const std::uint64_t more = need > fifoCharge_.held() ? need - fifoCharge_.held() : 0;
        if (more > 0 && !fifoCharge_.budget().hasRoomOutsideReserve(more)) {
            noteDrop(free, fractionAfter, length, true);
            return false;
        }
    }
    if (copyIn(data, length, false, true)) {
        warningCounter_ = 0;
        return true;
    }
    // The budget is used up. A client that reads at its stream's pace and holds little is
    // not the one to lose: those that hold stream data and do not read give room back, and it
    // gets its block meanwhile, past the limit. One that reads slower than its stream loses
    // its own blocks: were it charged past the limit too, a few such would hold the budget's
    // room many times over, and the client that keeps pace would find none. Clients that
    // subscribe together and never read each look like one that reads until their sockets'
    // buffers are full: until it has shown that it reads, a client's block goes past the
    // limit only as far as kUnprovenOverdraft.
    if (reads && keepsPace(environment_.now())) {
        reclaimFromIdle(length, this, fifoCharge_.budget());
        const std::uint64_t need = heldBytes(length);
        const std::uint64_t more = need > fifoCharge_.held() ? need - fifoCharge_.held() : 0;
        if (need <= kNearlyEmpty && (provenReader_.load(std::memory_order_relaxed) ||
                                     fifoCharge_.budget().hasRoomFor(more, kUnprovenOverdraft))) {
            copyIn(data, length, true, true);
            warningCounter_ = 0;
            return true;
        }
    }
    noteDrop(free, fractionAfter, length, true);
    return false;
}

void SessionWriteQueue::writeImportant(const std::uint8_t* data, std::uint32_t length,
                                       int priority) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    // Subscribed values keep coming whether the client reads or not: for one that does not,
    // they are held only while the budget has room outside its reserve. Beyond that the
    // client loses, as one whose FIFO stays full does, instead of everyone else.
    if (priority == kWriteValue && !reads(environment_.now()) &&
        !fifoCharge_.budget().hasRoomOutsideReserve(roundUpToStep(length))) {
        terminate(TerminateReason::NoMemory, length);
        return;
    }
    if (overflow_.empty() && free >= length && copyIn(data, length, true, false)) {
        return;
    }
    if (overflowBytes_ + length > sessionOverflowLimit) {
        terminate(TerminateReason::OverflowFull, length);
        return;
    }
    // Charged past the limit if need be: the session reads no more requests meanwhile
    // (mayReadRequests), and the client has the grace time to make room.
    overflowCharge_.forceTo(roundUpToStep(overflowBytes_ + length));
    if (overflow_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session write FIFO is full (free size: %lu, block length: %lu), attempt "
                      "to write important data for the next %s.",
                      static_cast<unsigned long>(free), static_cast<unsigned long>(length),
                      graceTimeText().c_str());
        QX_LOG(logging::status) << text;
    }
    overflow_.push_back(WaitingBlock{{data, data + length}, environment_.now()});
    overflowBytes_ += length;
}

void SessionWriteQueue::terminate(TerminateReason reason, std::uint32_t length) {
    char text[320];
    const auto free = static_cast<unsigned long>(fifo_->freeSpace());
    if (reason == TerminateReason::NoMemory) {
        std::snprintf(text, sizeof text,
                      "Session write memory is used up (%llu of %llu MiB) and the client does "
                      "not read (block length: %lu). Session %i considered invalid and will be "
                      "forcibly terminated.",
                      static_cast<unsigned long long>(fifoCharge_.budget().used() >> 20),
                      static_cast<unsigned long long>(fifoCharge_.budget().limit() >> 20),
                      static_cast<unsigned long>(length), environment_.socketValue());
    } else if (reason == TerminateReason::OverflowFull) {
        std::snprintf(text, sizeof text,
                      "Session write overflow is full (%lu bytes waiting, block length: %lu). "
                      "Session %i considered invalid and will be forcibly terminated.",
                      static_cast<unsigned long>(overflowBytes_),
                      static_cast<unsigned long>(length), environment_.socketValue());
    } else {
        std::snprintf(text, sizeof text,
                      "Session write FIFO is still full (free size: %lu, block length: %lu), "
                      "after %s. Session %i considered invalid and will be forcibly terminated.",
                      free, static_cast<unsigned long>(length), graceTimeText().c_str(),
                      environment_.socketValue());
    }
    QX_LOG(logging::status) << text;
    environment_.requestStop();
    overflow_.clear();
    overflowBytes_ = 0;
    settleOverflowCharge();
}

std::optional<SessionWriteEnvironment::Clock::time_point> SessionWriteQueue::moveOverflow() {
    std::lock_guard<std::mutex> hold(lock_);
    if (overflow_.empty()) {
        return std::nullopt;
    }
    std::uint32_t moved = 0;
    while (!overflow_.empty()) {
        const auto& bytes = overflow_.front().bytes;
        const auto length = static_cast<std::uint32_t>(bytes.size());
        if (fifo_->freeSpace() < length || !copyIn(bytes.data(), length, true, false)) {
            break;
        }
        moved = length;
        overflowBytes_ -= length;
        overflow_.pop_front();
    }
    settleOverflowCharge();
    if (overflow_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session write FIFO freed up (free size: %lu, block length: %lu). "
                      "Continue normal operation.",
                      static_cast<unsigned long>(fifo_->freeSpace()),
                      static_cast<unsigned long>(moved));
        QX_LOG(logging::status) << text;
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

bool SessionWriteQueue::asksStreamWait() {
    const auto now = environment_.now();
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t consumed = fifo_->consumed();
    if (consumed != consumedSeen_) {
        consumedSeen_ = consumed;
        consumedMoved_ = now;
    }
    const bool reads = consumedMoved_ && now - *consumedMoved_ < kReaderStallLimit;
    const bool overHalf = fifo_->freeSpace() < kSessionWriteFifoSize / 2;
    if (!overHalf) {
        atMostHalfAt_ = now;
    }
    const bool keepsUp = now - atMostHalfAt_ < kKeepUpLimit && keepsPace(now);
    return reads && keepsUp && (!overflow_.empty() || overHalf);
}

bool SessionWriteQueue::keepsPace(SessionWriteEnvironment::Clock::time_point now) {
    const std::uint64_t offered = offered_.load(std::memory_order_relaxed);
    const std::uint64_t read = readPosition();
    if (now - paceMarks_.back().at >= kPaceWindow / 4) {
        paceMarks_.push_back(PaceMark{now, offered, read});
    }
    while (paceMarks_.size() > 1 && now - paceMarks_[1].at >= kPaceWindow) {
        paceMarks_.pop_front();
    }
    const PaceMark& since = paceMarks_.front();
    return 2 * (read - since.read) >= offered - since.offered;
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
    fifo_->skip(fifo_->size());
    givenUp_.clear();
    givenUpQueued_ = 0;
    settleRead();
}

std::size_t SessionWriteQueue::overflowBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return overflowBytes_;
}

}  // namespace trlab
