/*
 * Puts overlapped-style requests on top of one connected socket. A caller takes the lock of the
 * file's UsbFileCore, is refused or registers its request there, and the file's I/O thread,
 * running the core's loop, moves the bytes. The outcome travels through a UsbCompletion that the
 * UsbOverlapped and the request share, so a caller can poll or wait without the core's lock. Where
 * both locks are held here, the core's is taken first. Closing marks the core closed, fails what
 * is pending, then wakes and joins the thread before the socket goes.
 */
#include "platform/usb_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/little_endian.h"
#include "platform/thread_priority.h"
#include "platform/thread_start.h"
#include "platform/usb_device_folder.h"
#include "platform/usb_file_core.h"

namespace trlab {

namespace impl {

namespace {

// F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Owns the I/O thread and the order in which thread and socket end. The thread captures its own
// reference to the core and not this object, so the core lives as long as its loop runs.
class UsbDeviceFileImpl {
  public:
    explicit UsbDeviceFileImpl(int fd) : core(std::make_shared<UsbFileCore>(fd)) {
        // The instrument's stream waits in the socket for this thread alone: it must not run
        // at the low priority of the server root, whose scan opens the file (a client's rescan
        // opens it on a session's thread), and asks for the top one (granted with the
        // privilege; normal otherwise).
        thread = platform::startThreadAtNormalPriority([c = core] {
            platform::setCurrentThreadName("UsbIo");
            platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
            c->run();
        });
    }
    ~UsbDeviceFileImpl() { close(); }

    void close() {
        // One closer at a time: the thread may be joined only once.
        std::lock_guard closing(closeMutex);
        {
            std::lock_guard lock(core->mutex);
            // Only the first close fails the requests; a later one, such as the destructor's after
            // an explicit close, skips this and the join. The lock is released before the join, or
            // a thread wanting it could never end.
            if (!core->closed) {
                core->closed = true;
                core->failAll(kUsbErrorOperationAborted);
            }
        }
        core->wake();
        if (thread.joinable()) {
            thread.join();
        }
        // Only after the join can the thread no longer be using the descriptor, whose number the
        // system may give to another file once it is closed.
        std::lock_guard lock(core->mutex);
        core->closeSocket();
    }

    // UsbOverlapped befriends this class alone, so the methods of UsbDeviceFile reach the
    // completion through here.
    static std::shared_ptr<UsbCompletion>& slot(UsbOverlapped& ov) { return ov.completion_; }

    // The start every request shares: `ov` lets go of its previous request, and under the
    // core's lock an unusable file refuses at once; else `body` runs, still under the lock,
    // with the core and the request's fresh completion.
    template <class Body>
    UsbError startRequest(UsbOverlapped& ov, Body body) {
        // Comes before the file is checked, so even a request that is then refused has given up
        // the previous one.
        detachRequest(slot(ov));
        UsbFileCore& c = *core;
        std::lock_guard lock(c.mutex);
        if (const UsbError e = c.unusable()) {
            return e;
        }
        return body(c, c.startRequest(slot(ov)));
    }

    std::shared_ptr<UsbFileCore> core;
    std::mutex closeMutex;
    std::thread thread;
};

}  // namespace impl

using impl::Clock;
using impl::UsbCompletion;
using impl::UsbDeviceFileImpl;
using impl::UsbFileCore;

namespace {

// A time-out of 0 means none and becomes a deadline that never arrives. The deadline is fixed when
// the request starts.
Clock::time_point deadlineAfter(std::chrono::microseconds timeout) {
    return timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + timeout;
}

// Tells a synchronous completion's byte count to a caller that asked for it.
void reportBytes(uint32_t* out, size_t bytes) {
    if (out != nullptr) {
        *out = static_cast<uint32_t>(bytes);
    }
}

}  // namespace

UsbOverlapped::UsbOverlapped() = default;

UsbOverlapped::~UsbOverlapped() {
    impl::detachRequest(completion_);
}

// Without a completion, this and the three queries below answer as for a request that succeeded
// with 0 bytes; getOverlappedResult refuses such an object instead.
bool UsbOverlapped::pending() const {
    if (!completion_) {
        return false;
    }
    std::lock_guard lock(completion_->mutex);
    return !completion_->done;
}

bool UsbOverlapped::wait(std::chrono::milliseconds timeout) const {
    if (!completion_) {
        return true;
    }
    std::unique_lock lock(completion_->mutex);
    // The predicate covers both a completion that came before the wait began and a spurious
    // wake-up.
    return completion_->cv.wait_for(lock, timeout, [this] { return completion_->done; });
}

UsbError UsbOverlapped::error() const {
    if (!completion_) {
        return kUsbSuccess;
    }
    std::lock_guard lock(completion_->mutex);
    return completion_->error;
}

size_t UsbOverlapped::bytesTransferred() const {
    if (!completion_) {
        return 0;
    }
    std::lock_guard lock(completion_->mutex);
    return completion_->bytes;
}

// When this returns null the descriptor is still open and still the caller's, which is why
// UsbOpenDevice closes it then.
std::shared_ptr<UsbDeviceFile> UsbDeviceFile::fromSocket(int fd) {
    if (fd < 0 || !impl::setNonBlocking(fd)) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<UsbDeviceFile>(
        new UsbDeviceFile(std::make_unique<UsbDeviceFileImpl>(fd)));
}

UsbDeviceFile::UsbDeviceFile(std::unique_ptr<impl::UsbDeviceFileImpl> impl)
    : impl_(std::move(impl)) {}

// Defaulted here because unique_ptr needs the complete UsbDeviceFileImpl to delete it; that
// destructor runs close().
UsbDeviceFile::~UsbDeviceFile() = default;

UsbError UsbDeviceFile::deviceIoControl(uint32_t code, const uint8_t* in, size_t inSize,
                                        uint8_t* out, size_t outSize, uint32_t* bytesReturned,
                                        UsbOverlapped& ov) {
    // Checked before startRequest, so a bad argument leaves ov, and a request it may still carry,
    // untouched.
    if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) {
        return kUsbErrorInvalidParameter;
    }
    return impl_->startRequest(ov, [&](UsbFileCore& core, const std::shared_ptr<UsbCompletion>& c) {
        // These two codes are not sent to the instrument. A new time-out applies to requests
        // started later, since those already running keep their deadline.
        if (code == kUsbIoctlSetReadPipeTimeout || code == kUsbIoctlSetWritePipeTimeout) {
            // The value is 32 bits wide, hence at least 4 bytes. 20,000,000 units of 100 ns,
            // divided by 10, make 2,000,000 microseconds, or 2 s.
            if (inSize < 4) {
                c->finish(kUsbErrorInvalidParameter, 0);
                return kUsbErrorInvalidParameter;
            }
            // 100 ns units; 0 means no time-out.
            const std::chrono::microseconds t{readLE<uint32_t>(in) / 10};
            (code == kUsbIoctlSetReadPipeTimeout ? core.readTimeout : core.writeTimeout) = t;
            // With outSize 4 the answer is 4 zero bytes, with 64 it is 8, and with 0 nothing is
            // written, so out may be null.
            const size_t n = std::min<size_t>(outSize, 8);
            std::fill_n(out, n, uint8_t{0});
            // The completion is finished as well as the code returned, so that asking ov
            // afterwards gives the same result.
            c->finish(kUsbSuccess, n);
            reportBytes(bytesReturned, n);
            return kUsbSuccess;
        }
        UsbFileCore::OutFrame frame;
        UsbAppendIoctlFrame(frame.bytes, UsbFrameType::kIoctl, code,
                            std::span<const uint8_t>(in, inSize));
        // Registered before its frame is queued, so the request is already on record if the
        // connection proves gone meanwhile; core.gone is looked at right after for that case. The
        // thread id is stored for cancelIo.
        core.addIoctl({c, code, out, outSize, std::this_thread::get_id()});
        core.queueFrame(std::move(frame));
        if (core.gone) {
            return kUsbErrorDeviceNotConnected;
        }
        return kUsbErrorIoPending;
    });
}

UsbError UsbDeviceFile::readFile(uint8_t* buffer, size_t size, uint32_t* bytesRead,
                                 UsbOverlapped& ov) {
    if (buffer == nullptr && size > 0) {
        return kUsbErrorInvalidParameter;
    }
    return impl_->startRequest(ov, [&](UsbFileCore& core, const std::shared_ptr<UsbCompletion>& c) {
        UsbFileCore::ReadRequest r{
            c, buffer, size, 0, std::this_thread::get_id(), deadlineAfter(core.readTimeout)};
        // A read of 0 bytes is done at once. Otherwise the read first takes what is already
        // waiting, and fillFromBuffer tells whether that completes it.
        const bool done = size == 0 || core.fillFromBuffer(r);
        // Needed on both paths: taking bytes may have made room again after the driver stopped
        // reading the instrument.
        core.wakeIfMayReadAgain();
        if (done) {
            c->finish(kUsbSuccess, r.got);
            reportBytes(bytesRead, r.got);
            return kUsbSuccess;
        }
        // Bytes taken so far show in ov while the read runs on. This must precede the move of r
        // below.
        c->progress(r.got);
        core.addRead(std::move(r));
        return kUsbErrorIoPending;
    });
}

UsbError UsbDeviceFile::writeFile(const uint8_t* buffer, size_t size, uint32_t* bytesWritten,
                                  UsbOverlapped& ov) {
    if (buffer == nullptr && size > 0) {
        return kUsbErrorInvalidParameter;
    }
    return impl_->startRequest(ov, [&](UsbFileCore& core, const std::shared_ptr<UsbCompletion>& c) {
        UsbFileCore::OutFrame frame;
        UsbAppendFrame(frame.bytes, UsbFrameType::kOutData, std::span<const uint8_t>(buffer, size));
        frame.completion = c;
        frame.payload = size;
        frame.owner = std::this_thread::get_id();
        frame.deadline = deadlineAfter(core.writeTimeout);
        core.queueFrame(std::move(frame));
        // The write may already have finished or failed while it was queued, and the completion
        // then holds the result. Its mutex is locked here under the core's, so code holding a
        // completion's mutex must not go on to lock the core.
        std::lock_guard clock(c->mutex);
        if (c->done) {
            reportBytes(bytesWritten, c->bytes);
            return c->error;
        }
        return kUsbErrorIoPending;
    });
}

UsbError UsbDeviceFile::getOverlappedResult(UsbOverlapped& ov, uint32_t* bytes, bool wait) {
    const std::shared_ptr<UsbCompletion>& c = UsbDeviceFileImpl::slot(ov);
    if (!c) {
        return kUsbErrorInvalidParameter;
    }
    std::unique_lock lock(c->mutex);
    if (wait) {
        // Waits on the completion's mutex alone, which the condition variable releases meanwhile,
        // so other requests, cancelIo and close can proceed. There is no limit here: the call
        // lasts until something completes the request.
        c->cv.wait(lock, [&] { return c->done; });
    }
    // For a request that still runs, this is the count so far, given along with
    // kUsbErrorIoIncomplete.
    reportBytes(bytes, c->bytes);
    return c->done ? c->error : kUsbErrorIoIncomplete;
}

UsbError UsbDeviceFile::cancelIo() {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    if (core.closed) {
        return kUsbErrorInvalidHandle;
    }
    // Matches the thread id stored when each request was started, so a request has to be cancelled
    // from the thread that issued it.
    core.cancelThread(std::this_thread::get_id());
    return kUsbSuccess;
}

void UsbDeviceFile::close() {
    impl_->close();
}

void UsbDeviceFile::ringDoorbell() {
    UsbFileCore& core = *impl_->core;
    {
        std::lock_guard lock(core.mutex);
        if (core.closed || core.gone) {
            return;
        }
        // Set under the lock and followed by the wake outside it, so the woken thread finds the
        // flag set and need not wait for this caller to let go of the lock.
        core.doorbellRung = true;
    }
    core.wake();
}

void UsbDeviceFile::armDoorbell(bool armed) {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    core.doorbellArmed = armed;
    // A ring may have come while the doorbell was disarmed and still be noted in doorbellRung;
    // this answers it now, without waiting for another ring.
    core.answerDoorbell();
}

void UsbDeviceFile::clearDoorbell() {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    core.doorbellRung = false;
}

uint64_t UsbDeviceFile::doorbellReads() const {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    return core.doorbellReads;
}

std::chrono::microseconds UsbDeviceFile::readPipeTimeout() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->readTimeout;
}

std::chrono::microseconds UsbDeviceFile::writePipeTimeout() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->writeTimeout;
}

bool UsbDeviceFile::connected() const {
    std::lock_guard lock(impl_->core->mutex);
    return !impl_->core->closed && !impl_->core->gone;
}

size_t UsbDeviceFile::inBytesWaiting() const {
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->buffered();
}

UsbError UsbEnumerateDevices(std::vector<std::string>& paths) {
    paths.clear();
    std::filesystem::path folder;
    // The text of the refusal is dropped here; the caller gets the code alone.
    std::string refusal;
    if (const UsbError e = UsbDeviceFolder(folder, refusal)) {
        return e;
    }
    return UsbEnumerateDeviceFolder(folder, paths);
}

std::shared_ptr<UsbDeviceFile> UsbOpenDevice(const std::string& path, UsbError& error) {
    std::filesystem::path folder;
    std::string refusal;
    if ((error = UsbDeviceFolder(folder, refusal)) != kUsbSuccess) {
        return nullptr;
    }
    // On success this leaves error at kUsbSuccess, which stands unless wrapping the socket fails
    // below.
    const int fd = UsbConnectDeviceSocket(folder, path, error);
    if (fd < 0) {
        return nullptr;
    }
    auto file = UsbDeviceFile::fromSocket(fd);
    if (!file) {
        ::close(fd);
        error = kUsbErrorGenFailure;
    }
    return file;
}

}  // namespace trlab
