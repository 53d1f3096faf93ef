/*
 * Keeps bytes in first-in, first-out order in one fixed anonymous mapping used as a circle. push()
 * writes behind the stored bytes and pop() takes from the front; once nothing is left, rewind()
 * starts again at offset 0 and returns the pages beyond the kept part to the system.
 */
#include "platform/usb_in_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace trlab {

UsbInRing::UsbInRing(std::size_t capacity, std::size_t kept)
    : capacity_(capacity) {
    // Pages are given back whole.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded down to whole pages, as madvise() needs an aligned start: with 4096-byte pages,
    // 10000 becomes 8192.
    kept_ = std::min(kept, capacity) / page * page;
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(p);
}

UsbInRing::~UsbInRing() {
    ::munmap(data_, capacity_);
}

bool UsbInRing::push(const std::uint8_t* data, std::size_t length) {
    // Stores everything or nothing; subtracting avoids the overflow a sum could have.
    if (length > capacity_ - size_) {
        return false;
    }
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t left = length;
    while (left > 0) {
        // At most two pieces: with capacity 100 and tail 90, 30 bytes go in as 10 and 20.
        const std::size_t piece = std::min(left, capacity_ - tail);
        std::memcpy(data_ + tail, data, piece);
        touched_ = std::max(touched_, tail + piece);
        data += piece;
        left -= piece;
        tail = (tail + piece) % capacity_;
    }
    size_ += length;
    return true;
}

void UsbInRing::pop(std::uint8_t* out, std::size_t length) {
    length = std::min(length, size_);
    std::size_t left = length;
    while (left > 0) {
        const std::size_t piece = std::min(left, capacity_ - head_);
        std::memcpy(out, data_ + head_, piece);
        out += piece;
        left -= piece;
        head_ = (head_ + piece) % capacity_;
    }
    size_ -= length;
    if (size_ == 0) {
        rewind();
    }
}

void UsbInRing::clear() {
    size_ = 0;
    rewind();
}

void UsbInRing::rewind() {
    head_ = 0;
    // touched_ is the highest offset written since the last release, so small backlogs cost no
    // system call.
    if (touched_ > kept_) {
        // Given back, the pages read as zero again; only the lock's reading side is taken.
        ::madvise(data_ + kept_, touched_ - kept_, MADV_DONTNEED);
        touched_ = kept_;
    }
}

}  // namespace trlab
