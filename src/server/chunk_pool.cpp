#include "server/chunk_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

#include "server/session_memory_budget.h"

namespace trlab {

namespace {

unsigned char* mapChunk() {
    void* p = ::mmap(nullptr, ChunkPool::kChunkSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void unmap(const std::vector<unsigned char*>& chunks) {
    for (unsigned char* chunk : chunks) {
        ::munmap(chunk, ChunkPool::kChunkSize);
    }
}

}  // namespace

ChunkPool::ChunkPool(std::size_t allowanceBytes, std::size_t floorBytes,
                     SessionMemoryBudget* budget, std::function<Clock::time_point()> now)
    : allowance_(allowanceBytes / kChunkSize),
      budget_(budget),
      floor_(std::min(floorBytes, allowanceBytes) / kChunkSize),
      now_(std::move(now)),
      intervalStart_(now_()) {}

ChunkPool::~ChunkPool() {
    settleCharge(0);
    unmap(kept_);
    unmap(letGo_);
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
        } else if (!letGo_.empty()) {
            // Still mapped: cheaper than a new one, and one less to unmap.
            chunk = letGo_.back();
            letGo_.pop_back();
        }
    }
    if (chunk != nullptr) {
        return chunk;
    }
    chunk = mapChunk();
    if (chunk != nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        ++mapped_;
    }
    return chunk;
}

void ChunkPool::give(unsigned char* chunk) {
    if (chunk == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Beyond the allowance only in room of the budget that nothing else uses: the room is the
    // sessions' first, and what is kept goes back when they need it (trimmed, taken, or let go
    // when stream data or answers need the room).
    if (kept_.size() < allowance_ || (budget_ != nullptr && budget_->tryChargeSpare(kChunkSize))) {
        kept_.push_back(chunk);
    } else {
        letGo_.push_back(chunk);
    }
}

void ChunkPool::maintain() {
    std::vector<unsigned char*> release;
    {
        std::lock_guard<std::mutex> hold(lock_);
        trimIfDue();
        release.swap(letGo_);
        mapped_ -= release.size();
    }
    unmap(release);
}

void ChunkPool::trimIfDue() {
    const Clock::time_point now = now_();
    if (now - intervalStart_ < kTrimInterval) {
        return;
    }
    // What lay unused the whole interval is not needed: it goes, all of it at once, but for
    // the floor. Kept chunks are a stack, so those are the oldest given back (the coldest).
    const std::size_t unused = leastKept_ > floor_ ? leastKept_ - floor_ : 0;
    const std::size_t count = std::min(unused, kept_.size());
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

std::size_t ChunkPool::mappedChunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return mapped_;
}

ChunkPool& SessionChunkPool() {
    // Never destroyed: session threads may still give chunks back while the process exits.
    static auto* pool = new ChunkPool(16u << 20, 1u << 20, &SessionMemory());
    return *pool;
}

}  // namespace trlab
