#include "tree/reentrant_shared_mutex.h"

#include <utility>
#include <vector>

namespace trlab {

namespace {

// Shared depth per lock for the calling thread; a thread holds very few such locks.
thread_local std::vector<std::pair<const ReentrantSharedMutex*, int>> tSharedDepths;

}  // namespace

int& ReentrantSharedMutex::sharedDepthOfCurrentThread() const {
    for (auto& entry : tSharedDepths) {
        if (entry.first == this) {
            return entry.second;
        }
    }
    tSharedDepths.emplace_back(this, 0);
    return tSharedDepths.back().second;
}

bool ReentrantSharedMutex::heldByCurrentThread() const {
    for (const auto& entry : tSharedDepths) {
        if (entry.first == this && entry.second > 0) {
            return true;
        }
    }
    std::lock_guard guard(mutex_);
    return writer_ && writerThread_ == std::this_thread::get_id();
}

void ReentrantSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    ++waitingWriters_;
    writersCv_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
    writerThread_ = std::this_thread::get_id();
}

bool ReentrantSharedMutex::try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ != 0) {
        return false;
    }
    writer_ = true;
    writerThread_ = std::this_thread::get_id();
    return true;
}

void ReentrantSharedMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        writer_ = false;
        writerThread_ = std::thread::id();
    }
    writersCv_.notify_one();
    readersCv_.notify_all();
}

void ReentrantSharedMutex::lock_shared() {
    int& depth = sharedDepthOfCurrentThread();
    std::unique_lock guard(mutex_);
    const bool nested = depth > 0 || (writer_ && writerThread_ == std::this_thread::get_id());
    if (!nested) {
        readersCv_.wait(guard, [this] { return !writer_ && waitingWriters_ == 0; });
    }
    ++readers_;
    ++depth;
}

bool ReentrantSharedMutex::try_lock_shared() {
    int& depth = sharedDepthOfCurrentThread();
    std::lock_guard guard(mutex_);
    const bool nested = depth > 0 || (writer_ && writerThread_ == std::this_thread::get_id());
    if (!nested && (writer_ || waitingWriters_ != 0)) {
        return false;
    }
    ++readers_;
    ++depth;
    return true;
}

void ReentrantSharedMutex::unlock_shared() {
    int& depth = sharedDepthOfCurrentThread();
    bool wakeWriter = false;
    {
        std::lock_guard guard(mutex_);
        --readers_;
        --depth;
        wakeWriter = readers_ == 0;
    }
    if (wakeWriter) {
        writersCv_.notify_one();
    }
}

}  // namespace trlab
