#include "server/memory/chunk_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "server/memory/session_memory_budget.h"

namespace trlab {

namespace {

constexpr int kProtection = PROT_READ | PROT_WRITE;
constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

unsigned char* mapChunk() {
    void* p = ::mmap(nullptr, ChunkPool::kChunkSize, kProtection, kFlags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

// `count` chunks side by side, their pages populated at once; empty when the system has no
// memory for them.
std::vector<unsigned char*> mapRun(std::size_t count) {
    std::vector<unsigned char*> run;
    if (count == 0) {
        return run;
    }
    void* p =
        ::mmap(nullptr, count * ChunkPool::kChunkSize, kProtection, kFlags | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) {
        return run;
    }
    run.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        run.push_back(static_cast<unsigned char*>(p) + i * ChunkPool::kChunkSize);
    }
    return run;
}

// Writes a byte of every page of the chunk: a page not resident is faulted in here, and under
// a hypervisor that shadows page tables the first access from user space, which costs an exit
// even for a page the kernel has populated, is taken here as well, not by the chunk's user.
void makeResident(unsigned char* chunk) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < ChunkPool::kChunkSize; at += page) {
        *static_cast<volatile unsigned char*>(chunk + at) = 0;
    }
}

// Unmaps the chunks, neighbours in one call (a run mapped at once mostly goes back at once).
void unmap(std::vector<unsigned char*> chunks) {
    std::sort(chunks.begin(), chunks.end());
    for (std::size_t first = 0; first < chunks.size();) {
        std::size_t last = first;
        while (last + 1 < chunks.size() &&
               chunks[last + 1] == chunks[last] + ChunkPool::kChunkSize) {
            ++last;
        }
        ::munmap(chunks[first], (last - first + 1) * ChunkPool::kChunkSize);
        first = last + 1;
    }
}

}  // namespace

ChunkPool::ChunkPool(std::size_t allowanceBytes, std::size_t floorBytes,
                     SessionMemoryBudget* budget, std::function<Clock::time_point()> now)
    : allowance_(allowanceBytes / kChunkSize),
      budget_(budget),
      floor_(std::min(floorBytes, allowanceBytes) / kChunkSize),
      now_(std::move(now)),
      intervalStart_(now_()),
      markStepStart_(intervalStart_) {}

ChunkPool::~ChunkPool() {
    settleCharge(0);
    if (budget_ != nullptr) {
        budget_->releaseSpare(stock_.size() * kChunkSize);
    }
    unmap(std::move(kept_));
    unmap(std::move(stock_));
    unmap(std::move(letGo_));
}

void ChunkPool::releaseAll() {
    std::vector<unsigned char*> release;
    {
        std::lock_guard<std::mutex> hold(lock_);
        settleCharge(0);
        if (budget_ != nullptr) {
            budget_->releaseSpare(stock_.size() * kChunkSize);
        }
        release.swap(letGo_);
        release.insert(release.end(), kept_.begin(), kept_.end());
        release.insert(release.end(), stock_.begin(), stock_.end());
        kept_.clear();
        stock_.clear();
        leastKept_ = 0;
        mapped_ -= release.size();
    }
    unmap(std::move(release));
}

void ChunkPool::settleCharge(std::size_t kept) {
    if (budget_ != nullptr && kept_.size() > allowance_ && kept < kept_.size()) {
        const std::size_t charged = kept_.size() - std::max(kept, allowance_);
        budget_->releaseSpare(charged * kChunkSize);
    }
}

void ChunkPool::letSpareGo() {
    std::lock_guard<std::mutex> hold(lock_);
    if (kept_.size() <= allowance_) {
        return;
    }
    // The chunks given back first (the coldest) go; they are unmapped at the next maintenance.
    const std::size_t count = kept_.size() - allowance_;
    settleCharge(allowance_);
    letGo_.insert(letGo_.end(), kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
    leastKept_ = std::min(leastKept_, kept_.size());
}

void ChunkPool::askKeeper() {
    if (Keeper* keeper = keeper_.load()) {
        keeper->ask();
    }
}

void ChunkPool::askKeeperHere() {
    if (Keeper* keeper = keeper_.load()) {
        keeper->askHere();
    }
}

bool ChunkPool::stocked() const {
    const Keeper* keeper = keeper_.load();
    return keeper != nullptr && keeper->keepsStock();
}

unsigned char* ChunkPool::take() {
    unsigned char* chunk = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!kept_.empty()) {
            // The one given back last: the most likely to be still in the cache.
            settleCharge(kept_.size() - 1);
            chunk = kept_.back();
            kept_.pop_back();
            leastKept_ = std::min(leastKept_, kept_.size());
        } else if (!stock_.empty()) {
            chunk = stock_.back();
            stock_.pop_back();
            if (budget_ != nullptr) {
                budget_->releaseSpare(kChunkSize);
            }
        } else if (!letGo_.empty()) {
            // Still mapped: cheaper than a new one, and one less to unmap.
            chunk = letGo_.back();
            letGo_.pop_back();
        }
        if (chunk != nullptr) {
            noteLent();
            return chunk;
        }
    }
    // Nothing ready: the keeper stocks up for the next taker.
    unreadyTakes_.fetch_add(1, std::memory_order_relaxed);
    askKeeper();
    chunk = mapChunk();
    if (chunk != nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        ++mapped_;
        noteLent();
    }
    return chunk;
}

std::size_t ChunkPool::mayKeep(std::size_t count) {
    // Beyond the allowance only in room of the budget that nothing else uses: the room is the
    // sessions' first, and what is kept goes back when they need it (trimmed, taken, or let go
    // when stream data or answers need the room).
    std::size_t kept = std::min(count, allowance_ > kept_.size() ? allowance_ - kept_.size() : 0);
    if (budget_ == nullptr || noSpare_.load(std::memory_order_relaxed)) {
        return kept;
    }
    while (kept < count && budget_->tryChargeSpare(kChunkSize)) {
        ++kept;
    }
    return kept;
}

void ChunkPool::keepOrLetGo(unsigned char* chunk) {
    if (mayKeep(1) == 1) {
        kept_.push_back(chunk);
    } else {
        letGo_.push_back(chunk);
    }
}

std::size_t ChunkPool::lentChunks() const {
    return mapped_ - kept_.size() - stock_.size() - letGo_.size();
}

void ChunkPool::noteLent() {
    lentPeaks_[markNow_] = std::max(lentPeaks_[markNow_], lentChunks());
}

std::size_t ChunkPool::markAt(Clock::time_point now) {
    const std::uint64_t taken = stockTaken_.load(std::memory_order_relaxed);
    const bool streamed = taken != stockTakenAtInterval_;
    stockTakenAtInterval_ = taken;
    for (std::size_t step = 0; step < kMarkSteps && now - markStepStart_ >= kMarkStep; ++step) {
        markNow_ = (markNow_ + 1) % kMarkSteps;
        lentPeaks_[markNow_] = 0;
        markStepStart_ += kMarkStep;
    }
    if (now - markStepStart_ >= kMarkStep) {
        markStepStart_ = now;  // none of the steps is recent: they all began afresh
    }
    if (!streamed) {
        lentPeaks_.fill(0);
    }
    noteLent();
    return *std::max_element(lentPeaks_.begin(), lentPeaks_.end());
}

void ChunkPool::give(unsigned char* chunk) {
    if (chunk == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    keepOrLetGo(chunk);
}

bool ChunkPool::takeStock(std::size_t count, std::vector<unsigned char*>& out) {
    bool taken = false;
    bool ask = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stock_.size() < count) {
            stockAsked_ = std::max(stockAsked_, count);
            ask = true;
        } else {
            // The most recently stocked: the most likely to be still in the cache.
            out.insert(out.end(), stock_.end() - static_cast<std::ptrdiff_t>(count), stock_.end());
            stock_.resize(stock_.size() - count);
            if (budget_ != nullptr) {
                budget_->noteStream(count * kChunkSize, 0);
                budget_->releaseSpare(count * kChunkSize);
            }
            taken = true;
            ask = stock_.size() < stockLow_;
            noteLent();
        }
    }
    if (taken) {
        stockTaken_.fetch_add(count, std::memory_order_relaxed);
    }
    if (ask) {
        askKeeper();
    }
    return taken;
}

void ChunkPool::returnStock(std::vector<unsigned char*>& chunks) {
    if (chunks.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (budget_ != nullptr) {
            budget_->forceChargeStock(chunks.size() * kChunkSize);
            budget_->noteStream(0, chunks.size() * kChunkSize);
        }
        stock_.insert(stock_.end(), chunks.begin(), chunks.end());
    }
    chunks.clear();
}

std::size_t ChunkPool::fillStock(std::size_t count, bool pastLimit) {
    if (count == 0) {
        return 0;
    }
    std::vector<unsigned char*> ready;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The kept chunks given back first (the coldest): the warm ones stay for the takers.
        const std::size_t fromKept = std::min(count, kept_.size());
        settleCharge(kept_.size() - fromKept);
        ready.assign(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(fromKept));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(fromKept));
        leastKept_ = std::min(leastKept_, kept_.size());
    }
    // A chunk enters the stock only with its charge.
    std::size_t charged = count;
    if (budget_ != nullptr && pastLimit) {
        budget_->forceChargeStock(count * kChunkSize);
    } else if (budget_ != nullptr) {
        charged = 0;
        while (charged < count && budget_->tryChargeStock(kChunkSize)) {
            ++charged;
        }
    }
    if (charged < ready.size()) {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = charged; i < ready.size(); ++i) {
            keepOrLetGo(ready[i]);
        }
        ready.resize(charged);
    }
    // Outside the lock: a kept chunk may have pages never touched (a ring writes what it
    // needs), and a new run is populated while it is mapped.
    for (unsigned char* chunk : ready) {
        makeResident(chunk);
    }
    std::vector<unsigned char*> run = mapRun(charged - ready.size());
    for (unsigned char* chunk : run) {
        makeResident(chunk);
    }
    const std::size_t added = ready.size() + run.size();
    {
        std::lock_guard<std::mutex> hold(lock_);
        mapped_ += run.size();
        stock_.insert(stock_.end(), ready.begin(), ready.end());
        stock_.insert(stock_.end(), run.begin(), run.end());
    }
    if (budget_ != nullptr && added < charged) {
        budget_->releaseSpare((charged - added) * kChunkSize);  // the system had no more
    }
    return added;
}

void ChunkPool::shrinkStock(std::uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::size_t count =
        std::min<std::size_t>(stock_.size(), (bytes + kChunkSize - 1) / kChunkSize);
    if (budget_ != nullptr) {
        budget_->releaseSpare(count * kChunkSize);
    }
    // The coldest go, kept as any chunk that comes back (below the warm ones), or let go.
    const auto coldest = stock_.begin() + static_cast<std::ptrdiff_t>(count);
    const std::size_t toKept = mayKeep(count);
    kept_.insert(kept_.begin(), stock_.begin(),
                 stock_.begin() + static_cast<std::ptrdiff_t>(toKept));
    letGo_.insert(letGo_.end(), stock_.begin() + static_cast<std::ptrdiff_t>(toKept), coldest);
    stock_.erase(stock_.begin(), coldest);
}

void ChunkPool::setStockLow(std::size_t chunks) {
    std::lock_guard<std::mutex> hold(lock_);
    stockLow_ = chunks;
}

std::size_t ChunkPool::takeStockAsked() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(stockAsked_, 0);
}

void ChunkPool::maintain() {
    std::vector<unsigned char*> release;
    {
        std::lock_guard<std::mutex> hold(lock_);
        trimIfDue();
        release.swap(letGo_);
        mapped_ -= release.size();
    }
    unmap(std::move(release));
}

void ChunkPool::trimIfDue() {
    const Clock::time_point now = now_();
    if (now - intervalStart_ < kTrimInterval) {
        return;
    }
    // What lay unused the whole interval and lies beyond the mark is not needed: it goes, all
    // of it at once, but for the floor. Kept chunks are a stack, so those are the oldest given
    // back (the coldest).
    const std::size_t mark = markAt(now);
    const std::size_t lent = lentChunks();
    const std::size_t keep = std::max(floor_, mark > lent ? mark - lent : 0);
    const std::size_t unused = leastKept_ > floor_ ? leastKept_ - floor_ : 0;
    const std::size_t beyond = kept_.size() > keep ? kept_.size() - keep : 0;
    const std::size_t count = std::min(unused, beyond);
    settleCharge(kept_.size() - count);
    letGo_.insert(letGo_.end(), kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
    leastKept_ = kept_.size();
    intervalStart_ = now;
}

std::size_t ChunkPool::keptChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_.size();
}

std::size_t ChunkPool::stockChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stock_.size();
}

std::size_t ChunkPool::mappedChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return mapped_;
}

std::size_t ChunkPool::markChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return *std::max_element(lentPeaks_.begin(), lentPeaks_.end());
}

}  // namespace trlab
