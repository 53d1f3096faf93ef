#include "platform/doorbell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace trlab {

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Doorbell::~Doorbell() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Doorbell::ring() noexcept {
    // Sequentially consistent on both sides: either the waiter sees this ring in its mark
    // check, or this sees the waiter waiting and wakes it.
    rings_.fetch_add(1, std::memory_order_seq_cst);
    // One write wakes the waiter; later rings of the same wait only count. The plain load
    // first keeps a stream of rings from bouncing the flag's cache line between cores.
    if (waiting_.load(std::memory_order_seq_cst) && fd_ >= 0 &&
        !signalled_.load(std::memory_order_relaxed) &&
        !signalled_.exchange(true, std::memory_order_acq_rel)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
}

bool Doorbell::beginWait(std::uint64_t mark) noexcept {
    waiting_.store(true, std::memory_order_seq_cst);
    if (rings_.load(std::memory_order_seq_cst) != mark) {
        waiting_.store(false, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void Doorbell::endWait() noexcept {
    waiting_.store(false, std::memory_order_seq_cst);
    if (fd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    }
    // After the read: a ring that wrote during this wait has been taken, and one that comes
    // during the next wait finds the flag clear and writes again.
    signalled_.store(false, std::memory_order_seq_cst);
}

bool Doorbell::wait(std::uint64_t mark, std::chrono::milliseconds timeout) noexcept {
    if (!beginWait(mark)) {
        return true;
    }
    if (fd_ >= 0) {
        pollfd entry{fd_, POLLIN, 0};
        const int limit = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
        [[maybe_unused]] const int n = ::poll(&entry, 1, limit);
    } else if (timeout.count() >= 0) {
        std::this_thread::sleep_for(timeout);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    endWait();
    return mark != this->mark();
}

}  // namespace trlab
