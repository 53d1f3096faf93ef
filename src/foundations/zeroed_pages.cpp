#include "foundations/zeroed_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace trlab {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {
// Below this size the heap is cheaper than a mapping, and the zeroing cost is negligible.
constexpr std::size_t kMapThreshold = 256 * 1024;
}  // namespace

ZeroedPages::ZeroedPages(std::size_t bytes) : size_(bytes) {
    if (bytes >= kMapThreshold) {
        // Anonymous private mappings read as zero and are faulted in page by page.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<unsigned char*>(p);
        mapped_ = true;
    } else {
        data_ = new unsigned char[bytes == 0 ? 1 : bytes]();
    }
}

ZeroedPages::ZeroedPages(ZeroedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ZeroedPages& ZeroedPages::operator=(ZeroedPages&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

ZeroedPages::~ZeroedPages() {
    release();
}

void ZeroedPages::prefault(std::size_t offset, std::size_t length) const noexcept {
    if (!mapped_ || offset >= size_ || length == 0) {
        return;
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t from = offset / page * page;
    const std::size_t to = std::min(size_, offset + length);
    // Populating writes nothing: a page already there stays as it is.
    ::madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
    // Under a hypervisor that shadows page tables, a page the kernel has populated still
    // costs its first access from user space an exit to the hypervisor (about 5 us a page on
    // the virtual machines we measured, as much as the fault itself). One read per page
    // takes that cost here as well. The byte read is discarded; an atomic load keeps it a
    // plain read of one byte whatever a writer does there meanwhile.
    for (std::size_t at = from; at < to; at += page) {
        (void)__atomic_load_n(data_ + at, __ATOMIC_RELAXED);
    }
}

void ZeroedPages::preferLargePages(std::size_t offset) const noexcept {
    if (mapped_ && offset < size_) {
        // madvise takes a page-aligned start; the system uses large pages only where whole
        // ones fit anyway.
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t from = offset / page * page;
        ::madvise(data_ + from, size_ - from, MADV_HUGEPAGE);
    }
}

void ZeroedPages::leaveOutOfCoreDumps() const noexcept {
    if (mapped_) {
        ::madvise(data_, size_, MADV_DONTDUMP);
    }
}

void ZeroedPages::discard(std::size_t offset, std::size_t length) const noexcept {
    if (!mapped_ || offset >= size_ || length == 0) {
        return;
    }
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t from = (offset + page - 1) / page * page;
    const std::size_t to = std::min(size_, offset + length) / page * page;
    if (to > from) {
        ::madvise(data_ + from, to - from, MADV_DONTNEED);
    }
}

void ZeroedPages::release() noexcept {
    if (data_ == nullptr) {
        return;
    }
    if (mapped_) {
        ::munmap(data_, size_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

}  // namespace trlab
