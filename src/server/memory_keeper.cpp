#include "server/memory_keeper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundations/log_summary.h"
#include "platform/thread_priority.h"
#include "server/session_write_queue.h"

namespace trlab {

MemoryKeeper::MemoryKeeper(ChunkPool& pool, SessionMemoryBudget& budget,
                           std::function<Clock::time_point()> now)
    : pool_(pool), budget_(budget), now_(std::move(now)), windowStart_(now_()) {
    pool_.setKeeper(this);
}

MemoryKeeper::~MemoryKeeper() {
    stop();
    pool_.setKeeper(nullptr);
}

void MemoryKeeper::ask() {
    asked_.store(true);
    if (running_.load()) {
        bell_.ring();
    }
}

void MemoryKeeper::askHere() {
    asked_.store(true);
    if (running_.load()) {
        bell_.ring();
        return;
    }
    runAsked();
}

void MemoryKeeper::runAsked() {
    // Whoever finds a round running leaves the request to its runner, which looks at the
    // requests again after it has let go: a request made meanwhile is never lost.
    while (asked_.load() && !busy_.exchange(true)) {
        while (asked_.exchange(false)) {
            round();
        }
        busy_.store(false);
    }
}

void MemoryKeeper::start() {
    if (running_.exchange(true)) {
        return;
    }
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
}

void MemoryKeeper::stop() {
    if (!running_.load()) {
        return;
    }
    stopping_.store(true);
    bell_.ring();
    if (thread_.joinable()) {
        thread_.join();
    }
    running_.store(false);
}

void MemoryKeeper::run() {
    platform::setCurrentThreadName("MemoryKeeper");
    // The stream's other threads (the instruments' loops, the dispatcher) run at this priority:
    // a stock that comes late holds the stream back.
    platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
    while (!stopping_.load()) {
        const std::uint64_t mark = bell_.mark();
        if (!asked_.load()) {
            bell_.wait(mark, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 ChunkPool::kMaintenancePeriod));
        }
        if (stopping_.load()) {
            break;
        }
        asked_.store(true);  // asked, or due
        runAsked();
    }
}

std::size_t MemoryKeeper::targetAt(Clock::time_point now) {
    const std::uint64_t taken = pool_.stockTaken();
    const auto elapsed = now - windowStart_;
    if (elapsed >= kRateWindow) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double rate = static_cast<double>(taken - takenAtWindowStart_) / seconds;
        // The highest of the last windows, fading within a few: a stream that runs in bursts
        // (blocks every few ms, a slow pass now and then) finds the stock of its bursts.
        peakRate_ = std::max(rate, peakRate_ * 0.7);
        windowStart_ = now;
        takenAtWindowStart_ = taken;
    }
    if (taken == 0) {
        return 0;  // no stream step has taken any: none is needed
    }
    const double ahead = std::chrono::duration<double>(kAhead).count();
    const auto wanted = static_cast<std::size_t>(std::ceil(peakRate_ * ahead));
    const std::size_t most =
        std::max<std::size_t>(kLeastStock, budget_.limit() / 16 / ChunkPool::kChunkSize);
    return std::clamp(wanted, kLeastStock, most);
}

void MemoryKeeper::round() {
    LogSummary::Deferral lines;  // giving way notes lost stream data
    // Past the limit: the pool's spare chunks go first, then the stock, then stream data.
    if (budget_.overLimit() > 0) {
        pool_.letSpareGo();
        if (budget_.overLimit() > 0) {
            pool_.shrinkStock(budget_.overLimit());
        }
        if (budget_.overLimit() > 0) {
            SessionWriteQueue::giveWay(budget_, pool_);
        }
    }

    // The stock: at what the stream step takes, and at least what a block waits for.
    const std::size_t asked = pool_.takeStockAsked();
    const std::size_t target = std::max(targetAt(now_()), asked);
    target_.store(target, std::memory_order_relaxed);
    pool_.setStockLow((target + 1) / 2);
    const std::size_t stock = pool_.stockChunks();
    if (stock < target) {
        const std::size_t want = target - stock;
        if (asked > 0 || stock < (target + 1) / 2) {
            // The stream step is short, or about to be: the oldest stream data makes room for
            // the newest, as far as it may (SessionWriteQueue::giveWay).
            SessionWriteQueue::giveWay(budget_, pool_, want * ChunkPool::kChunkSize);
        }
        const std::size_t added = pool_.fillStock(want);
        if (asked > 0 && stock + added < asked) {
            // Stream data has given way as far as it may (answers past the limit keep it to
            // its newest SessionMemoryBudget::kStreamKept): the block that waits still goes out,
            // past the limit, and older stream data gives way to it at the next round.
            pool_.fillStock(asked - stock - added, true);
        }
    } else if (stock > 2 * target) {
        pool_.shrinkStock((stock - target) * ChunkPool::kChunkSize);
    }

    pool_.maintain();
}

MemoryKeeper& SessionMemoryKeeper() {
    // Never destroyed, nor the pool: session threads may still give chunks back while the
    // process exits.
    static auto* keeper =
        new MemoryKeeper(*new ChunkPool(16u << 20, 1u << 20, &SessionMemory()), SessionMemory());
    return *keeper;
}

ChunkPool& SessionChunkPool() {
    return SessionMemoryKeeper().pool();
}

}  // namespace trlab
