#include "server/session_write_queue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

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

// Given up in one go at least, so that a session holding much is not woken for every block,
// and the writers that find the budget used up look through the sessions once per MiB given
// back, not once per block.
constexpr std::uint64_t kSmallestShed = 1u << 20;

// Every live queue, for endLongestWaiting, and those that hold stream data, for
// reclaimStream (kept as they come to hold some and give the last of it up, so that asking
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
      progress_(environment.now()),
      fifoCharge_(budget),
      overflowCharge_(budget),
      keepingUpSince_(environment.now().time_since_epoch().count()) {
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
        writeImportant(data, length);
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
        overflow_.empty() && fifo_->freeSpace() >= length && copyImportant(data, length);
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
    if (!fifo_->push(data, length)) {
        publish();
        return false;
    }
    progress_.wrote(written_, length, environment_.now());
    if (droppable) {
        streamBlocks_.push_back(Stretch{written_, written_ + length});
        streamQueued_ += length;
    }
    written_ += length;
    publish();
    return true;
}

void SessionWriteQueue::publish() {
    // What shedIfAsked would give up: not the block the client has begun to take, nor, when
    // it has begun none, the newest.
    std::uint64_t sheddable = streamQueued_;
    if (!streamBlocks_.empty()) {
        const Stretch& kept =
            streamBlocks_.front().start < readPosition() ? streamBlocks_.front() : streamBlocks_.back();
        sheddable -= kept.end - kept.start;
    }
    const std::uint64_t before = sheddable_.load(std::memory_order_relaxed);
    if (sheddable != before) {
        changeSheddable(sheddable > before ? sheddable - before : 0,
                        sheddable < before ? before - sheddable : 0);
    }
    charged_.store(fifoCharge_.held() + overflowCharge_.held(), std::memory_order_relaxed);
    const auto since = progress_.oldestWaitingSince();
    waitingSince_.store(since ? since->time_since_epoch().count() : kNothingWaits,
                        std::memory_order_relaxed);
}

std::uint64_t SessionWriteQueue::chargedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifoCharge_.held() + overflowCharge_.held();
}

std::uint64_t SessionWriteQueue::lostBlocks() {
    std::lock_guard<std::mutex> hold(lock_);
    return dropLog_.total();
}

void SessionWriteQueue::settleOverflowCharge() {
    overflowCharge_.lowerTo(roundUpToStep(overflowBytes_));
    publish();
}

std::uint32_t SessionWriteQueue::sendable() {
    RingPiece first{};
    return sendablePieces(&first, 1, fifo_->readableInPlace()) == 1 ? first.length : 0;
}

bool SessionWriteQueue::passGivenUp() {
    while (!givenUp_.empty() && givenUp_.front().start <= readPosition()) {
        // Consumed without being sent (the chunks wholly inside went back when it was given
        // up; those at its ends go as the reader passes them).
        const std::uint64_t read = readPosition();
        const std::uint64_t left = givenUp_.front().end > read ? givenUp_.front().end - read : 0;
        if (!fifo_->skip(static_cast<std::uint32_t>(left))) {
            return false;
        }
        givenUpQueued_ -= givenUp_.front().end - givenUp_.front().start;
        givenUp_.pop_front();
    }
    return true;
}

unsigned SessionWriteQueue::sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!passGivenUp()) {
        return 0;
    }
    if (!givenUp_.empty()) {
        limit = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(limit, givenUp_.front().start - readPosition()));
    }
    return fifo_->queuedPieces(limit, pieces, most);
}

void SessionWriteQueue::afterRead(std::uint64_t sent) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = environment_.now();
    // Only what went out counts: stream data given up is passed over without the client, so a
    // client counts as keeping up again only once it has taken something after it.
    if (sent > 0) {
        const bool wasKeepingUp = keepsUp(now);
        progress_.took(readPosition(), sent);
        if (givenUp_.empty()) {
            gaveUp_.store(false, std::memory_order_relaxed);
        }
        if (!wasKeepingUp && keepsUp(now)) {
            keepingUpSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
    }
    if (fifo_->size() <= kSessionWriteFifoSize / 2) {
        atMostHalfAt_ = now;
    }
    settleRead();
}

bool SessionWriteQueue::keepsUp(Clock::time_point now) const {
    return !gaveUp_.load(std::memory_order_relaxed) && progress_.waited(now) < kKeepsUpWithin;
}

SessionWriteQueue::Clock::duration SessionWriteQueue::keptUpFor(Clock::time_point now) const {
    return now - Clock::time_point{Clock::duration{keepingUpSince_.load(std::memory_order_relaxed)}};
}

void SessionWriteQueue::settleRead() {
    const std::uint64_t read = readPosition();
    while (!streamBlocks_.empty() && streamBlocks_.front().end <= read) {
        streamQueued_ -= streamBlocks_.front().end - streamBlocks_.front().start;
        streamBlocks_.pop_front();
    }
    // An idle ring holds nothing: the chunk the writer had begun goes back as well.
    fifo_->releaseIdle();
    fifoCharge_.lowerTo(heldBytes());
    publish();
}

namespace {

// A session and what it holds that could make room.
struct Candidate {
    SessionWriteQueue* queue;
    std::uint64_t holds;
};

}  // namespace

bool SessionWriteQueue::reclaimStream(std::uint64_t bytes, const SessionWriteQueue* asking,
                                      SessionMemoryBudget& budget, Clock::time_point now) {
    struct Holder {
        SessionWriteQueue* queue;
        std::uint64_t holds;
        bool keepsUp;
    };
    std::vector<Holder> candidates;
    // What was asked and not yet given up is on its way; a session that is ending gives up
    // nothing (its memory comes back when it is gone).
    std::uint64_t found = 0;
    // A session that keeps up gives up nothing for one that holds as much as it does, nor while
    // it holds no more than a reader that keeps up does (a chunk or two), nor for a new client
    // (which gets its room from those that do not keep up, or waits).
    const std::uint64_t spared =
        asking != nullptr
            ? std::max(2 * kMemoryStep, asking->sheddable_.load(std::memory_order_relaxed))
            : std::numeric_limits<std::uint64_t>::max();
    std::lock_guard<std::mutex> hold(registryLock());
    for (SessionWriteQueue* queue : holdingStream()) {
        if (queue == asking || &queue->fifoCharge_.budget() != &budget ||
            queue->ending_.load(std::memory_order_relaxed)) {
            continue;
        }
        const std::uint64_t holds = queue->sheddable_.load(std::memory_order_relaxed);
        const std::uint64_t asked = queue->shedWanted_.load(std::memory_order_relaxed);
        const Clock::rep since = queue->waitingSince_.load(std::memory_order_relaxed);
        const bool keepsUp = !queue->gaveUp_.load(std::memory_order_relaxed) &&
                             (since == kNothingWaits ||
                              now - Clock::time_point{Clock::duration{since}} < kKeepsUpWithin);
        if (keepsUp && (holds <= spared || queue->keptUpFor(now) < kKeepsUpWithin)) {
            continue;
        }
        found += std::min(holds, asked);
        if (holds > asked) {
            candidates.push_back(Holder{queue, holds - asked, keepsUp});
        }
    }
    if (found >= bytes) {
        return true;
    }
    // Those that do not keep up first, then those that hold the most: many clients that do not
    // read hold a chunk each, no less than a reader a moment behind.
    std::sort(candidates.begin(), candidates.end(), [](const Holder& a, const Holder& b) {
        return a.keepsUp != b.keepsUp ? b.keepsUp : a.holds > b.holds;
    });
    for (const Holder& c : candidates) {
        if (found >= bytes) {
            break;
        }
        const std::uint64_t ask = std::min(c.holds, std::max(bytes - found, kSmallestShed));
        c.queue->shedWanted_.fetch_add(ask, std::memory_order_relaxed);
        c.queue->environment_.wake();
        found += ask;
    }
    return found >= bytes;
}

bool SessionWriteQueue::endLongestWaiting(std::uint64_t bytes, SessionMemoryBudget& budget,
                                          Clock::time_point now) {
    const Clock::rep kNothing = kNothingWaits;
    std::vector<std::pair<Clock::rep, Candidate>> candidates;
    std::uint64_t found = 0;
    std::lock_guard<std::mutex> hold(registryLock());
    for (SessionWriteQueue* queue : registry()) {
        if (&queue->fifoCharge_.budget() != &budget) {
            continue;
        }
        const std::uint64_t holds = queue->charged_.load(std::memory_order_relaxed);
        if (queue->ending_.load(std::memory_order_relaxed)) {
            found += holds;  // on its way out
            continue;
        }
        const Clock::rep since = queue->waitingSince_.load(std::memory_order_relaxed);
        if (holds == 0 || since == kNothing) {
            continue;
        }
        if (now - Clock::time_point{Clock::duration{since}} >= kEndAfter) {
            candidates.push_back({since, Candidate{queue, holds}});
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [since, c] : candidates) {
        if (found >= bytes) {
            break;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - Clock::time_point{Clock::duration{since}});
        char text[320];
        std::snprintf(text, sizeof text,
                      "Session write memory is used up (%llu of %llu MiB). Session %i, whose "
                      "client has not taken its data for %.1f s, the longest of all, is "
                      "forcibly terminated.",
                      static_cast<unsigned long long>(budget.used() >> 20),
                      static_cast<unsigned long long>(budget.limit() >> 20),
                      c.queue->environment_.socketValue(),
                      static_cast<double>(waited.count()) / 1000.0);
        QX_LOG(logging::status) << text;
        c.queue->ending_.store(true, std::memory_order_relaxed);
        c.queue->environment_.requestStop();
        c.queue->environment_.wake();
        found += c.holds;
    }
    return found >= bytes;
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
    const std::uint64_t wanted = std::max(asked, kSmallestShed);
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t read = readPosition();
    std::uint64_t freed = 0;
    std::uint64_t blocks = 0;
    std::vector<Stretch> stretches;
    // Oldest first; the block the client has begun to receive stays whole, and when it has
    // begun none the newest stays: a client that reads then still has something to take, and
    // so shows that it does (a session that gave up all it held would count as one that does
    // not read until a block got through).
    std::size_t first = 0;
    while (first < streamBlocks_.size() && streamBlocks_[first].start < read) {
        ++first;
    }
    const std::size_t end =
        first == 0 && !streamBlocks_.empty() ? streamBlocks_.size() - 1 : streamBlocks_.size();
    std::size_t next = first;
    for (; next < end && freed < wanted; ++next) {
        const Stretch& block = streamBlocks_[next];
        if (!stretches.empty() && stretches.back().end == block.start) {
            stretches.back().end = block.end;
        } else {
            stretches.push_back(block);
        }
        freed += block.end - block.start;
        ++blocks;
    }
    streamBlocks_.erase(streamBlocks_.begin() + static_cast<std::ptrdiff_t>(first),
                        streamBlocks_.begin() + static_cast<std::ptrdiff_t>(next));
    if (freed == 0) {
        return false;
    }
    streamQueued_ -= freed;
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
    gaveUp_.store(true, std::memory_order_relaxed);
    noteLost(blocks, true);
    // What now lies at the reader end is passed at once: a client that does not read never
    // lets its socket take more, so the session would never send and pass it, and the chunks
    // at the stretch's ends would stay held for nothing. What was given up still counts as
    // not taken (progress_) until the client takes something after it.
    passGivenUp();
    settleRead();
    return true;
}

bool SessionWriteQueue::mayReadRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t held = importantHeld();
    if (held >= kReadPauseBytes) {
        return false;
    }
    // While the budget is used up by what cannot be given up, a session reads a request only
    // once its client has taken the answers so far: the answers to come stay within the slack.
    return held == 0 || fifoCharge_.budget().hasRoomBesideStream(0);
}

bool SessionWriteQueue::nearsReadLimit() {
    std::lock_guard<std::mutex> hold(lock_);
    return importantHeld() >= kReadPauseBytes / 2 ||
           !fifoCharge_.budget().hasRoomFor(kReadPauseBytes);
}

void SessionWriteQueue::noteLost(std::uint64_t blocks, bool forMemory) {
    const auto line = dropLog_.lost(blocks, forMemory, environment_.now());
    if (!line || !logging::isEnabled(logging::warning)) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(line->over).count();
    char text[320];
    if (seconds == 0) {
        std::snprintf(text, sizeof text,
                      "Session %i: its client lost stream data (%s); the blocks it loses are "
                      "counted and reported at most every %lld s.",
                      environment_.socketValue(),
                      forMemory ? "the sessions' memory is used up"
                                : "its write FIFO is too full, it reads slower than its stream",
                      static_cast<long long>(SessionDropLog::kInterval.count()));
    } else {
        std::snprintf(text, sizeof text,
                      "Session %i: its client lost %llu stream blocks in the last %lld s (%llu "
                      "of them for want of memory, the others for a full write FIFO).",
                      environment_.socketValue(), static_cast<unsigned long long>(line->blocks),
                      static_cast<long long>(seconds),
                      static_cast<unsigned long long>(line->forMemory));
    }
    QX_LOG(logging::warning) << text;
}

bool SessionWriteQueue::writeDroppable(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    const double fractionAfter =
        free > length ? static_cast<double>(free - length) / kSessionWriteFifoSize : 0.0;
    // While important data waits, the room is theirs.
    if (fractionAfter < sessionMinFreeFraction || free < length || !overflow_.empty()) {
        noteLost(1, false);
        return false;
    }
    if (!environment_.queuesForClient()) {
        return false;
    }
    SessionMemoryBudget& budget = fifoCharge_.budget();
    const std::uint64_t need = heldBytes(length);
    const std::uint64_t more = need > fifoCharge_.held() ? need - fifoCharge_.held() : 0;
    if ((more == 0 || budget.hasRoomOutsideReserve(more)) && copyIn(data, length, false, true)) {
        return true;
    }
    // A client that keeps up may use the budget's reserve; past the limit (into the slack,
    // while others give up their oldest) only one that has kept up for kKeepsUpWithin or more,
    // or one for which the sessions that do not keep up hold enough. So clients that have just
    // come and not yet shown whether they read cannot fill the slack before a reader.
    const auto now = environment_.now();
    if (keepsUp(now)) {
        if (copyIn(data, length, false, true)) {
            return true;
        }
        if (reclaimStream(more, this, budget, now) || keptUpFor(now) >= kKeepsUpWithin) {
            if (!budget.hasRoomBesideStream(more, SessionMemoryBudget::kSlack)) {
                endLongestWaiting(more, budget, now);
            }
            if (budget.hasRoomFor(more, SessionMemoryBudget::kSlack) &&
                copyIn(data, length, true, true)) {
                return true;
            }
        }
    }
    noteLost(1, true);
    return false;
}

bool SessionWriteQueue::copyImportant(const std::uint8_t* data, std::uint32_t length) {
    if (copyIn(data, length, false, false)) {
        return true;
    }
    // Never lost for want of memory: charged past the limit, room made meanwhile.
    const std::uint64_t need = heldBytes(length);
    makeRoomForImportant(need > fifoCharge_.held() ? need - fifoCharge_.held() : 0);
    return copyIn(data, length, true, false);
}

void SessionWriteQueue::makeRoomForImportant(std::uint64_t bytes) {
    SessionMemoryBudget& budget = fifoCharge_.budget();
    if (bytes == 0 || budget.hasRoomFor(bytes)) {
        return;
    }
    reclaimStream(bytes, this, budget, environment_.now());
    // Past the limit beside stream data, those that waited longest make room, once they have
    // waited kEndAfter: the slack holds what passes the limit meanwhile.
    if (!budget.hasRoomBesideStream(bytes)) {
        endLongestWaiting(bytes, budget, environment_.now());
    }
}

void SessionWriteQueue::writeImportant(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    if (overflow_.empty() && free >= length && copyImportant(data, length)) {
        return;
    }
    if (overflowBytes_ + length > sessionOverflowLimit) {
        terminate(TerminateReason::OverflowFull, length);
        return;
    }
    const std::uint64_t need = roundUpToStep(overflowBytes_ + length);
    if (need > overflowCharge_.held() && !overflowCharge_.raiseTo(need)) {
        makeRoomForImportant(need - overflowCharge_.held());
        overflowCharge_.forceTo(need);
    }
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
    publish();
}

void SessionWriteQueue::terminate(TerminateReason reason, std::uint32_t length) {
    char text[320];
    const auto free = static_cast<unsigned long>(fifo_->freeSpace());
    if (reason == TerminateReason::OverflowFull) {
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
    ending_.store(true, std::memory_order_relaxed);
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
    // A client that has not kept up for a second has not shown that it reads: one whose
    // system's buffers take a few MB and then nothing more is never waited for.
    const bool waitedFor = now - atMostHalfAt_ < kKeepUpLimit &&
                           keptUpFor(now) >= kKeepsUpWithin && keepsUp(now) &&
                           progress_.keepsPace(now, offered_.load(std::memory_order_relaxed));
    return reads && waitedFor && (!overflow_.empty() || overHalf);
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
    progress_.forgetAll();
    settleRead();
}

std::size_t SessionWriteQueue::overflowBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return overflowBytes_;
}

}  // namespace trlab
