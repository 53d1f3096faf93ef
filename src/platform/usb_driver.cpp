#include "platform/usb_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/thread_priority.h"
#include "platform/thread_start.h"
#include "platform/usb_device_folder.h"
#include "platform/usb_frame.h"
#include "platform/usb_in_ring.h"

namespace trlab {

namespace impl {

using Clock = std::chrono::steady_clock;

// Shared between a request's UsbOverlapped and the file that runs the request.
class UsbCompletion {
  public:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    UsbError error = kUsbErrorIoPending;
    size_t bytes = 0;
    // The file running the request, so that a dropped UsbOverlapped can abort it.
    std::weak_ptr<class UsbFileCore> core;

    void finish(UsbError e, size_t n) {
        {
            std::lock_guard lock(mutex);
            if (done) {
                return;
            }
            done = true;
            error = e;
            bytes = n;
        }
        cv.notify_all();
    }
    void progress(size_t n) {
        std::lock_guard lock(mutex);
        bytes = n;
    }
};

namespace {

// Largest IOCTL answer and largest IN transfer a device may send in one frame; anything
// longer is a broken device, not a reason to allocate without bound.
constexpr size_t kMaxIoctlAnswer = 4096;
constexpr size_t kMaxInFrame = 64u << 20;
constexpr size_t kRecvChunk = 64u << 10;
// Of the buffered IN data's ring, the part that stays resident once a backlog has reached it:
// a stream's transfers arrive hundreds of times a second, and memory given back costs its
// faults again at the next backlog.
constexpr size_t kKeptIn = 8u << 20;

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// The state of one open device file, guarded by one mutex. The I/O thread and the callers
// meet here; callers' buffers are written only under the mutex and only while their request
// has not completed.
class UsbFileCore : public UsbFrameSink, public std::enable_shared_from_this<UsbFileCore> {
  public:
    struct ReadRequest {
        std::shared_ptr<UsbCompletion> completion;
        uint8_t* buffer;
        size_t size;
        size_t got;
        std::thread::id owner;
        Clock::time_point deadline;
    };
    struct IoctlRequest {
        std::shared_ptr<UsbCompletion> completion;  // null once cancelled: answer is dropped
        uint32_t code;
        uint8_t* out;
        size_t outSize;
        std::thread::id owner;
    };
    struct OutFrame {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        std::shared_ptr<UsbCompletion> completion;  // writes only; null once completed
        size_t payload = 0;
        std::thread::id owner;
        Clock::time_point deadline = Clock::time_point::max();
    };
    // One transfer, or its part received so far, in inData_ behind the segment before it.
    struct Segment {
        size_t length = 0;
        size_t pos = 0;  // bytes of it already read
        bool endsTransfer = false;
    };

    explicit UsbFileCore(int fd)
        : fd_(fd),
          parser_({UsbFrameType::kIoctlAnswer, UsbFrameType::kInData}, kMaxIoctlAnswer,
                  kMaxInFrame) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~UsbFileCore() override {
        closeSocket();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    // Drops the connection (the instrument sees its host go). Only once the I/O thread is gone.
    void closeSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::mutex mutex;
    bool closed = false;
    bool gone = false;
    std::chrono::microseconds readTimeout{kUsbDefaultPipeTimeout};
    std::chrono::microseconds writeTimeout{kUsbDefaultPipeTimeout};

    // Caller holds the mutex; the slot's previous request has been detached already.
    std::shared_ptr<UsbCompletion> startRequest(std::shared_ptr<UsbCompletion>& slot) {
        auto c = std::make_shared<UsbCompletion>();
        c->core = weak_from_this();
        slot = c;
        return c;
    }

    UsbError unusable() const {
        if (closed) {
            return kUsbErrorInvalidHandle;
        }
        return gone ? kUsbErrorDeviceNotConnected : kUsbSuccess;
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // Caller holds the mutex. Queues a frame and sends as much as goes at once.
    void queueFrame(OutFrame frame) {
        out_.push_back(std::move(frame));
        sendPending();
        if (!out_.empty()) {
            wake();
        }
    }

    // Caller holds the mutex. Takes buffered IN data into a new read; true if it completed.
    bool fillFromBuffer(ReadRequest& r) {
        bool atBoundary = false;
        while (!in_.empty() && r.got < r.size) {
            Segment& s = in_.front();
            const size_t take = std::min(s.length - s.pos, r.size - r.got);
            inData_.pop(r.buffer + r.got, take);
            s.pos += take;
            r.got += take;
            atBoundary = false;
            if (s.pos == s.length) {
                const bool endsTransfer = s.endsTransfer;
                in_.pop_front();
                if (!endsTransfer) {
                    // The transfer is still arriving; nothing can follow it in the buffer.
                    break;
                }
                atBoundary = true;
            }
        }
        return r.got == r.size || (r.got > 0 && atBoundary);
    }

    size_t buffered() const { return inData_.size(); }

    // Caller holds the mutex. How much IN data the driver may hold before it stops taking
    // more off the connection: its read-ahead, or all its ring while a control request waits
    // for an answer that may come behind IN data.
    size_t inLimit() const {
        const bool answerAwaited = std::any_of(ioctls_.begin(), ioctls_.end(),
                                               [](const IoctlRequest& r) { return r.completion; });
        return answerAwaited ? inData_.capacity() : UsbDeviceFile::kInReadAhead;
    }
    // Caller holds the mutex. Whether the instrument is held back: the driver takes nothing
    // more off the connection until reads take some (or an answer is awaited).
    bool inHeldBack() const { return buffered() >= inLimit(); }
    // Caller holds the mutex. Wakes the I/O thread when it held the instrument back and may
    // now read on.
    void wakeIfReleased() {
        if (heldBack_ && !inHeldBack()) {
            wake();
        }
    }

    void addRead(ReadRequest r) {
        reads_.push_back(std::move(r));
        wake();
    }

    // Caller holds the mutex. Completes the oldest read as a pipe time-out when the doorbell
    // rang, is armed, and that read holds no part of a transfer.
    void answerDoorbell() {
        if (!doorbellRung || !doorbellArmed || reads_.empty() || !in_.empty()) {
            return;
        }
        ReadRequest& r = reads_.front();
        if (r.got != 0) {
            return;
        }
        r.completion->finish(kUsbErrorSemTimeout, 0);
        reads_.pop_front();
        doorbellRung = false;
        ++doorbellReads;
    }

    bool doorbellRung = false;
    bool doorbellArmed = false;
    uint64_t doorbellReads = 0;
    void addIoctl(IoctlRequest r) {
        ioctls_.push_back(std::move(r));
        wakeIfReleased();
    }

    // Caller holds the mutex.
    void cancelThread(std::thread::id owner) {
        for (auto it = reads_.begin(); it != reads_.end();) {
            if (it->owner == owner) {
                it->completion->finish(kUsbErrorOperationAborted, it->got);
                it = reads_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& r : ioctls_) {
            if (r.completion && r.owner == owner) {
                r.completion->finish(kUsbErrorOperationAborted, 0);
                r.completion.reset();
            }
        }
        for (auto it = out_.begin(); it != out_.end();) {
            if (it->completion && it->owner == owner) {
                it = abortFrame(it, kUsbErrorOperationAborted);
            } else {
                ++it;
            }
        }
    }

    // Caller holds the mutex. Aborts the one request that `c` belongs to.
    void abortRequest(UsbCompletion* c) {
        for (auto it = reads_.begin(); it != reads_.end(); ++it) {
            if (it->completion.get() == c) {
                it->completion->finish(kUsbErrorOperationAborted, it->got);
                reads_.erase(it);
                return;
            }
        }
        for (auto& r : ioctls_) {
            if (r.completion.get() == c) {
                r.completion->finish(kUsbErrorOperationAborted, 0);
                r.completion.reset();
                return;
            }
        }
        for (auto it = out_.begin(); it != out_.end(); ++it) {
            if (it->completion.get() == c) {
                abortFrame(it, kUsbErrorOperationAborted);
                return;
            }
        }
    }

    // Caller holds the mutex. Completes every request with `error`.
    void failAll(UsbError error) {
        for (auto& r : reads_) {
            r.completion->finish(error, r.got);
        }
        reads_.clear();
        for (auto& r : ioctls_) {
            if (r.completion) {
                r.completion->finish(error, 0);
            }
        }
        ioctls_.clear();
        for (auto& f : out_) {
            if (f.completion) {
                f.completion->finish(error, sentPayload(f));
            }
        }
        out_.clear();
        in_.clear();
        inData_.clear();
    }

    // The I/O thread's loop: moves bytes between the socket and the requests.
    void run() {
        std::vector<uint8_t> chunk(kRecvChunk);
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int timeoutMs = -1;
            {
                std::lock_guard lock(mutex);
                if (closed || gone) {
                    return;
                }
                if (!out_.empty()) {
                    fds[0].events |= POLLOUT;
                }
                // Held back, the connection is not read: what the instrument sends waits in
                // the socket, and then in the instrument.
                heldBack_ = inHeldBack();
                if (heldBack_) {
                    fds[0].events &= static_cast<short>(~POLLIN);
                }
                const Clock::time_point next = nextDeadline();
                if (next != Clock::time_point::max()) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                    timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
                }
            }
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno != EINTR) {
                std::lock_guard lock(mutex);
                markGone();
                return;
            }
            if (n > 0 && (fds[1].revents & POLLIN)) {
                uint64_t v = 0;
                [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
            }
            if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (fds[0].events & POLLIN) {
                    receive(chunk);
                } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                    // Gone while held back: what it sent is lost with it, as at an unplug.
                    std::lock_guard lock(mutex);
                    markGone();
                    return;
                }
            }
            std::lock_guard lock(mutex);
            if (closed || gone) {
                return;
            }
            sendPending();
            expire(Clock::now());
            answerDoorbell();
        }
    }

    // Caller holds the mutex.
    void markGone() {
        if (!gone) {
            gone = true;
            failAll(kUsbErrorDeviceNotConnected);
            // Let the instrument see its host go too (it may have broken the framing).
            if (fd_ >= 0) {
                ::shutdown(fd_, SHUT_RDWR);
            }
        }
    }

    // UsbFrameSink, called with the mutex held.
    void onDataBegin(UsbFrameType, size_t) override {}
    void onData(std::span<const uint8_t> bytes) override {
        while (!bytes.empty() && !reads_.empty() && in_.empty()) {
            ReadRequest& r = reads_.front();
            const size_t take = std::min(bytes.size(), r.size - r.got);
            std::copy_n(bytes.data(), take, r.buffer + r.got);
            r.got += take;
            bytes = bytes.subspan(take);
            r.completion->progress(r.got);
            if (r.got == r.size) {
                r.completion->finish(kUsbSuccess, r.got);
                reads_.pop_front();
            }
        }
        if (bytes.empty()) {
            return;
        }
        // receive() takes no more off the connection than the ring has room for.
        [[maybe_unused]] const bool kept = inData_.push(bytes.data(), bytes.size());
        assert(kept);
        if (in_.empty() || in_.back().endsTransfer) {
            in_.emplace_back();
        }
        in_.back().length += bytes.size();
    }
    void onDataEnd() override {
        if (!in_.empty()) {
            in_.back().endsTransfer = true;
        } else if (!reads_.empty() && reads_.front().got > 0) {
            ReadRequest& r = reads_.front();
            r.completion->finish(kUsbSuccess, r.got);
            reads_.pop_front();
        }
    }
    void onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) override {
        if (ioctls_.empty()) {
            return;  // an answer nobody asked for
        }
        IoctlRequest r = std::move(ioctls_.front());
        ioctls_.pop_front();
        if (!r.completion) {
            return;  // the answer of a cancelled request
        }
        if (code != r.code) {
            // The device answered out of turn; the pairing cannot be trusted.
            r.completion->finish(kUsbErrorGenFailure, 0);
            return;
        }
        const size_t n = std::min(bytes.size(), r.outSize);
        std::copy_n(bytes.data(), n, r.out);
        r.completion->finish(kUsbSuccess, n);
    }

  private:
    static size_t sentPayload(const OutFrame& f) {
        return f.sent > kUsbFrameHeaderSize ? std::min(f.sent - kUsbFrameHeaderSize, f.payload) : 0;
    }

    // Completes a write early. A frame that has begun to go out must still be finished, or
    // the connection's framing would break; one that has not is dropped.
    std::deque<OutFrame>::iterator abortFrame(std::deque<OutFrame>::iterator it, UsbError e) {
        it->completion->finish(e, sentPayload(*it));
        it->completion.reset();
        if (it->sent == 0) {
            return out_.erase(it);
        }
        return ++it;
    }

    void sendPending() {
        while (!out_.empty() && !gone) {
            OutFrame& f = out_.front();
            const ssize_t n = ::send(fd_, f.bytes.data() + f.sent, f.bytes.size() - f.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return;
                }
                markGone();
                return;
            }
            f.sent += static_cast<size_t>(n);
            if (f.completion) {
                f.completion->progress(sentPayload(f));
            }
            if (f.sent < f.bytes.size()) {
                return;
            }
            if (f.completion) {
                f.completion->finish(kUsbSuccess, f.payload);
            }
            out_.pop_front();
        }
    }

    void receive(std::vector<uint8_t>& chunk) {
        // Read what is there now, a bounded amount per round so that sends are not starved,
        // and never more than the ring has room for should no read take it.
        for (int round = 0; round < 16; ++round) {
            size_t room = 0;
            {
                std::lock_guard lock(mutex);
                if (closed || gone || inHeldBack()) {
                    return;
                }
                room = std::min(chunk.size(), inData_.capacity() - buffered());
            }
            const ssize_t n = ::recv(fd_, chunk.data(), room, MSG_DONTWAIT);
            std::lock_guard lock(mutex);
            if (closed || gone) {
                return;
            }
            if (n == 0) {
                markGone();
                return;
            }
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    markGone();
                }
                return;
            }
            if (!parser_.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)),
                              *this)) {
                markGone();
                return;
            }
        }
    }

    Clock::time_point nextDeadline() const {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& r : reads_) {
            next = std::min(next, r.deadline);
        }
        for (const auto& f : out_) {
            if (f.completion) {
                next = std::min(next, f.deadline);
            }
        }
        return next;
    }

    void expire(Clock::time_point now) {
        for (auto it = reads_.begin(); it != reads_.end();) {
            if (it->deadline <= now) {
                it->completion->finish(kUsbErrorSemTimeout, it->got);
                it = reads_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = out_.begin(); it != out_.end();) {
            if (it->completion && it->deadline <= now) {
                it = abortFrame(it, kUsbErrorSemTimeout);
            } else {
                ++it;
            }
        }
    }

    int fd_;
    int wake_ = -1;
    UsbFrameParser parser_;
    std::deque<ReadRequest> reads_;
    std::deque<IoctlRequest> ioctls_;
    std::deque<OutFrame> out_;
    std::deque<Segment> in_;
    UsbInRing inData_{UsbDeviceFile::kMaxInBytesWaiting, kKeptIn};  // the bytes of in_, in order
    bool heldBack_ = false;  // the I/O thread left the connection unread at its last look
};

// Aborts the request a completion object still carries (a dropped or reused UsbOverlapped),
// so that no file writes into a buffer its owner may already have released.
void detachRequest(const std::shared_ptr<UsbCompletion>& c) {
    if (!c) {
        return;
    }
    {
        std::lock_guard lock(c->mutex);
        if (c->done) {
            return;
        }
    }
    if (auto core = c->core.lock()) {
        std::lock_guard lock(core->mutex);
        core->abortRequest(c.get());
    }
}

class UsbDeviceFileImpl {
  public:
    explicit UsbDeviceFileImpl(int fd) : core(std::make_shared<UsbFileCore>(fd)) {
        // The instrument's stream waits in the socket for this thread alone: it must not run
        // at the low priority of the device loop that opens the file, and asks for the top
        // one (granted with the privilege; normal otherwise).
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
            if (!core->closed) {
                core->closed = true;
                core->failAll(kUsbErrorOperationAborted);
            }
        }
        core->wake();
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard lock(core->mutex);
        core->closeSocket();
    }

    static std::shared_ptr<UsbCompletion>& slot(UsbOverlapped& ov) { return ov.completion_; }

    // The start every request shares: `ov` lets go of its previous request, and under the
    // core's lock an unusable file refuses at once; else `body` runs, still under the lock,
    // with the core and the request's fresh completion.
    template <class Body>
    UsbError startRequest(UsbOverlapped& ov, Body body) {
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

Clock::time_point deadlineAfter(std::chrono::microseconds timeout) {
    return timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + timeout;
}

// Tells a synchronous completion's byte count to a caller that asked for it.
void reportBytes(uint32_t* out, size_t bytes) {
    if (out != nullptr) {
        *out = static_cast<uint32_t>(bytes);
    }
}

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

UsbOverlapped::UsbOverlapped() = default;

UsbOverlapped::~UsbOverlapped() {
    impl::detachRequest(completion_);
}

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

std::shared_ptr<UsbDeviceFile> UsbDeviceFile::fromSocket(int fd) {
    if (fd < 0 || !impl::setNonBlocking(fd)) {
        return nullptr;
    }
    return std::shared_ptr<UsbDeviceFile>(
        new UsbDeviceFile(std::make_unique<UsbDeviceFileImpl>(fd)));
}

UsbDeviceFile::UsbDeviceFile(std::unique_ptr<impl::UsbDeviceFileImpl> impl)
    : impl_(std::move(impl)) {}

UsbDeviceFile::~UsbDeviceFile() = default;

UsbError UsbDeviceFile::deviceIoControl(uint32_t code, const uint8_t* in, size_t inSize,
                                        uint8_t* out, size_t outSize, uint32_t* bytesReturned,
                                        UsbOverlapped& ov) {
    if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) {
        return kUsbErrorInvalidParameter;
    }
    return impl_->startRequest(ov, [&](UsbFileCore& core, const std::shared_ptr<UsbCompletion>& c) {
        if (code == kUsbIoctlSetReadPipeTimeout || code == kUsbIoctlSetWritePipeTimeout) {
            if (inSize < 4) {
                c->finish(kUsbErrorInvalidParameter, 0);
                return kUsbErrorInvalidParameter;
            }
            // 100 ns units; 0 means no time-out.
            const std::chrono::microseconds t{readU32(in) / 10};
            (code == kUsbIoctlSetReadPipeTimeout ? core.readTimeout : core.writeTimeout) = t;
            const size_t n = std::min<size_t>(outSize, 8);
            std::fill_n(out, n, uint8_t{0});
            c->finish(kUsbSuccess, n);
            reportBytes(bytesReturned, n);
            return kUsbSuccess;
        }
        UsbFileCore::OutFrame frame;
        UsbAppendIoctlFrame(frame.bytes, UsbFrameType::kIoctl, code,
                            std::span<const uint8_t>(in, inSize));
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
        const bool done = size == 0 || core.fillFromBuffer(r);
        core.wakeIfReleased();
        if (done) {
            c->finish(kUsbSuccess, r.got);
            reportBytes(bytesRead, r.got);
            return kUsbSuccess;
        }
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
        c->cv.wait(lock, [&] { return c->done; });
    }
    reportBytes(bytes, c->bytes);
    return c->done ? c->error : kUsbErrorIoIncomplete;
}

UsbError UsbDeviceFile::cancelIo() {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    if (core.closed) {
        return kUsbErrorInvalidHandle;
    }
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
        core.doorbellRung = true;
    }
    core.wake();
}

void UsbDeviceFile::armDoorbell(bool armed) {
    UsbFileCore& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    core.doorbellArmed = armed;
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
    if (const UsbError e = UsbDeviceFolder(folder)) {
        return e;
    }
    return UsbEnumerateDeviceFolder(folder, paths);
}

std::shared_ptr<UsbDeviceFile> UsbOpenDevice(const std::string& path, UsbError& error) {
    std::filesystem::path folder;
    if ((error = UsbDeviceFolder(folder)) != kUsbSuccess) {
        return nullptr;
    }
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
