#include "server/memory/memory_keeper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundations/log_summary.h"
#include "platform/thread_priority.h"

namespace trlab {

namespace {

std::atomic<StreamGiveWay> gStreamGiveWay{nullptr};

void streamGiveWay(SessionMemoryBudget& budget, ChunkPool& pool, std::uint64_t room = 0) {
    if (const StreamGiveWay giveWay = gStreamGiveWay.load(std::memory_order_acquire)) {
        giveWay(budget, pool, room);
    }
}

}  // namespace

void SetStreamGiveWay(StreamGiveWay giveWay) {
    gStreamGiveWay.store(giveWay, std::memory_order_release);
}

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
    {
        std::lock_guard<std::mutex> hold(askLock_);
        asked_ = true;
    }
    if (running_.load()) {
        bell_.ring();
    }
}

void MemoryKeeper::askHere() {
    ask();
    if (!running_.load()) {
        runAsked();
    }
}

bool MemoryKeeper::askedNow() {
    std::lock_guard<std::mutex> hold(askLock_);
    return asked_;
}

void MemoryKeeper::runAsked() {
    // The runner takes the requests and lets go of the rounds in one step under the lock:
    // whoever finds a runner leaves its request to it, and the runner sees every request made
    // before it let go.
    {
        std::lock_guard<std::mutex> hold(askLock_);
        if (busy_ || !asked_) {
            return;
        }
        busy_ = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(askLock_);
            if (!asked_) {
                busy_ = false;
                return;
            }
            asked_ = false;
        }
        round();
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
        if (!askedNow()) {
            bell_.wait(mark, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 ChunkPool::kMaintenancePeriod));
        }
        if (stopping_.load()) {
            break;
        }
        ask();  // asked, or due
        runAsked();
    }
}

std::size_t MemoryKeeper::targetAt(Clock::time_point now, std::size_t waiting) {
    const std::uint64_t taken = pool_.stockTaken();
    const auto elapsed = now - windowStart_;
    if (elapsed >= kRateWindow) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double rate = static_cast<double>(taken - takenAtWindowStart_) / seconds;
        // The highest of the last windows, fading within a few: a stream that runs in bursts
        // (blocks every few ms, a slow pass now and then) finds the stock of its bursts.
        peakRate_ = std::max(rate, peakRate_ * kFade);
        waitedPeak_ = static_cast<std::size_t>(static_cast<double>(waitedPeak_) * kFade);
        windowStart_ = now;
        takenAtWindowStart_ = taken;
    }
    // A block that found the stock short will likely come again soon.
    waitedPeak_ = std::max(waitedPeak_, waiting);
    const double ahead = std::chrono::duration<double>(kAhead).count();
    const auto wanted = static_cast<std::size_t>(std::ceil(peakRate_ * ahead));
    const std::size_t most =
        std::max<std::size_t>(kLeastStock, budget_.limit() / 16 / ChunkPool::kChunkSize);
    return std::max(std::clamp(wanted, kLeastStock, most), waitedPeak_);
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
            streamGiveWay(budget_, pool_);
        }
    }

    // The stock: at what the stream step takes, and at least what a block waits for; none
    // without the thread, when nobody takes it (SessionStreamPieceMemory::reserve).
    if (!keepsStock()) {
        pool_.maintain();
        return;
    }
    const std::size_t waiting = pool_.takeStockAsked();
    const std::size_t target = targetAt(now_(), waiting);
    target_.store(target, std::memory_order_relaxed);
    pool_.setStockLow((target + 1) / 2);
    const std::size_t stock = pool_.stockChunks();
    if (stock < target) {
        const std::size_t want = target - stock;
        if (waiting > 0 || stock < (target + 1) / 2) {
            // The stream step is short, or about to be: the oldest stream data makes room for
            // the newest, as far as it may.
            streamGiveWay(budget_, pool_, want * ChunkPool::kChunkSize);
        }
        const std::size_t added = pool_.fillStock(want);
        if (stock + added < waiting) {
            // Stream data has given way as far as it may (answers past the limit keep it to
            // its newest SessionMemoryBudget::kStreamKept): the block that waits still goes out,
            // past the limit, and older stream data gives way to it at the next round.
            pool_.fillStock(waiting - stock - added, true);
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
