// A reader-writer lock that lets a thread which already holds it (shared or exclusive) take
// it shared once more, even while an exclusive request waits. New readers from other
// threads queue behind a waiting writer, so writers are not starved.
//
// Ownership: owned by its user; not copyable or movable.
// Lifetime: must outlive every holder.
// Thread-safety: all operations are thread-safe. Satisfies SharedMutex for std::shared_lock
//   and std::unique_lock. lock() is not recursive: a thread holding it shared must not ask
//   for it exclusively.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace trlab {

class ReentrantSharedMutex {
  public:
    ReentrantSharedMutex() = default;
    ReentrantSharedMutex(const ReentrantSharedMutex&) = delete;
    ReentrantSharedMutex& operator=(const ReentrantSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // True when the calling thread holds the lock shared or exclusively.
    bool heldByCurrentThread() const;

  private:
    int sharedDepthOfCurrentThread() const;
    void addSharedDepthOfCurrentThread();

    mutable std::mutex mutex_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    int readers_ = 0;
    int waitingWriters_ = 0;
    bool writer_ = false;
    std::thread::id writerThread_;
};

}  // namespace trlab
