/*
 * Keeps the lock's state (a count of shared holds, a writer flag and a count of waiting writers)
 * under mutex_, and beside it a per-thread list of how often the thread holds each lock shared.
 * The shared acquires look in that list first, so a thread that is already in skips the checks on
 * writers. Because the list belongs to the thread, a shared hold must be released on the thread
 * that took it.
 */
#include "tree/reentrant_shared_mutex.h"

#include <utility>
#include <vector>

namespace trlab {

namespace {

// Shared depth per lock for the calling thread; a thread holds very few such locks.
thread_local std::vector<std::pair<const ReentrantSharedMutex*, int>> tSharedDepths;

}  // namespace

int ReentrantSharedMutex::sharedDepthOfCurrentThread() const {
    for (const auto& entry : tSharedDepths) {
        if (entry.first == this) {
            return entry.second;
        }
    }
    return 0;
}

void ReentrantSharedMutex::addSharedDepthOfCurrentThread() {
    for (auto& entry : tSharedDepths) {
        if (entry.first == this) {
            ++entry.second;
            return;
        }
    }
    tSharedDepths.emplace_back(this, 1);
}

bool ReentrantSharedMutex::heldByCurrentThread() const {
    if (sharedDepthOfCurrentThread() > 0) {
        return true;
    }
    std::lock_guard guard(mutex_);
    return writer_ && writerThread_ == std::this_thread::get_id();
}

void ReentrantSharedMutex::lock() {
    std::unique_lock guard(mutex_);
    // Counted before the wait, so that new readers hold back while the present ones drain;
    // otherwise a steady flow of readers could keep readers_ above 0.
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
    const bool holdsShared = sharedDepthOfCurrentThread() > 0;
    {
        std::unique_lock guard(mutex_);
        // A nested request must not wait: a waiting writer needs readers_ to reach 0, which this
        // thread's own hold prevents, so both would sleep forever. With one hold and one writer
        // waiting, readers_ goes from 1 to 2, and the writer enters after both releases.
        const bool nested = holdsShared || (writer_ && writerThread_ == std::this_thread::get_id());
        if (!nested) {
            readersCv_.wait(guard, [this] { return !writer_ && waitingWriters_ == 0; });
        }
        ++readers_;
    }
    addSharedDepthOfCurrentThread();
}

bool ReentrantSharedMutex::try_lock_shared() {
    const bool holdsShared = sharedDepthOfCurrentThread() > 0;
    {
        std::lock_guard guard(mutex_);
        const bool nested = holdsShared || (writer_ && writerThread_ == std::this_thread::get_id());
        if (!nested && (writer_ || waitingWriters_ != 0)) {
            return false;
        }
        ++readers_;
    }
    addSharedDepthOfCurrentThread();
    return true;
}

void ReentrantSharedMutex::unlock_shared() {
    bool wakeWriter = false;
    {
        std::lock_guard guard(mutex_);
        --readers_;
        wakeWriter = readers_ == 0;
    }
    // Forget this lock's entry once the thread holds it no more, so the per-thread list
    // stays as short as the number of locks the thread currently holds.
    for (auto it = tSharedDepths.begin(); it != tSharedDepths.end(); ++it) {
        if (it->first == this) {
            if (--it->second <= 0) {
                *it = tSharedDepths.back();
                tSharedDepths.pop_back();
            }
            break;
        }
    }
    // Readers need no wake here: they wait on writer_ and waitingWriters_, which a shared release
    // leaves unchanged.
    if (wakeWriter) {
        writersCv_.notify_one();
    }
}

}  // namespace trlab
