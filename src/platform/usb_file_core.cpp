/*
 * Runs one device connection: the poll loop in run() moves bytes between the socket and the queued
 * requests, while other threads add, cancel or abort requests under the same mutex. Outgoing
 * frames leave in queue order, tried at once by the queuing thread and continued by the loop when
 * the socket is full. Incoming bytes go from receive() through the parser to onData(), which fills
 * waiting reads or, failing that, the ring, with in_ recording where transfers end. Control
 * answers are matched to ioctls_ by order. A broken connection leads to markGone(), which fails
 * what is pending and ends the loop.
 */
#include "platform/usb_file_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace trlab::impl {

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

}  // namespace

UsbFileCore::UsbFileCore(int fd)
    : fd_(fd),
      parser_({UsbFrameType::kIoctlAnswer, UsbFrameType::kInData}, kMaxIoctlAnswer, kMaxInFrame),
      inData_(UsbDeviceFile::kMaxInBytesWaiting, kKeptIn) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

UsbFileCore::~UsbFileCore() {
    closeSocket();
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void UsbFileCore::closeSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting the descriptor lets the destructor call this again after an explicit close
        // without closing a number the process has since reused.
        fd_ = -1;
    }
}

std::shared_ptr<UsbCompletion> UsbFileCore::startRequest(std::shared_ptr<UsbCompletion>& slot) {
    auto c = std::make_shared<UsbCompletion>();
    // The link back is weak, so a completion somebody still holds does not keep the file and its
    // socket alive. weak_from_this() needs the core to be owned by a shared_ptr already.
    c->core = weak_from_this();
    slot = c;
    return c;
}

UsbError UsbFileCore::unusable() const {
    if (closed) {
        return kUsbErrorInvalidHandle;
    }
    return gone ? kUsbErrorDeviceNotConnected : kUsbSuccess;
}

void UsbFileCore::wake() {
    const uint64_t one = 1;
    // The eventfd adds up writes until it is read, so three wakes before the loop looks cost one
    // pass. A wake that comes just before poll() is not lost, because the descriptor stays
    // readable.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void UsbFileCore::queueFrame(OutFrame frame) {
    out_.push_back(std::move(frame));
    // Sending here spares a thread switch when the socket has room. The send can also find the
    // connection dead and fail all requests, so this frame's completion may be finished on return.
    sendPending();
    if (!out_.empty()) {
        wake();
    }
}

// A read may run across several finished transfers, but ends short only at a transfer's end. With
// 512 finished bytes buffered, a read of 1024 completes with 512; if 100 bytes of an unfinished
// transfer follow, it takes 612 and returns false, to be continued by onData(). On false, in_ is
// empty.
bool UsbFileCore::fillFromBuffer(ReadRequest& r) {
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

size_t UsbFileCore::inLimit() const {
    // Cancelled requests keep their place in ioctls_ without a completion, and do not raise the
    // limit.
    const bool answerAwaited = std::any_of(ioctls_.begin(), ioctls_.end(),
                                           [](const IoctlRequest& r) { return r.completion; });
    return answerAwaited ? inData_.capacity() : UsbDeviceFile::kInReadAhead;
}

void UsbFileCore::answerDoorbell() {
    // Buffered data goes before the doorbell. A ring that finds no suitable read stays set and is
    // tried again on later passes of the loop; one ring completes one read.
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

void UsbFileCore::cancelThread(std::thread::id owner) {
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
            // The entry stays in the queue although its request is over: the device will still
            // answer it, and removing it would pair that answer with the next request.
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

void UsbFileCore::abortRequest(UsbCompletion* c) {
    for (auto it = reads_.begin(); it != reads_.end(); ++it) {
        // The completion's address identifies the request. If it has completed in the meantime, no
        // queue holds it any more and the call does nothing.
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

void UsbFileCore::failAll(UsbError error) {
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
    // in_ describes the bytes in the ring, so both must be emptied together.
    in_.clear();
    inData_.clear();
}

void UsbFileCore::run() {
    std::vector<uint8_t> chunk(kRecvChunk);
    for (;;) {
        // fd_ can be read without the mutex because closeSocket() runs only after this thread has
        // ended.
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
            // Once the driver stops reading, the connection is not read: what the instrument
            // sends waits in the socket, and then in the instrument.
            readingStopped_ = mustStopReading();
            if (readingStopped_) {
                fds[0].events &= static_cast<short>(~POLLIN);
            }
            const Clock::time_point next = nextDeadline();
            if (next != Clock::time_point::max()) {
                // Rounding up keeps the loop from spinning: with 0.3 ms left, rounding down would
                // give a timeout of 0 and poll() would return at once until the deadline passed.
                // With no deadline the timeout stays -1 and poll() waits for an event.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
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
            // A hang-up also goes to receive() while reading is allowed, so bytes still in the
            // socket are delivered before recv() reports the end.
            if (fds[0].events & POLLIN) {
                receive(chunk);
            } else if (fds[0].revents & (POLLHUP | POLLERR)) {
                // Gone while the driver did not read it: what it sent is lost with it, as at
                // an unplug.
                std::lock_guard lock(mutex);
                markGone();
                return;
            }
        }
        std::lock_guard lock(mutex);
        // The mutex was free during poll() and receive(), so the file may have been closed or lost
        // since the check at the top.
        if (closed || gone) {
            return;
        }
        sendPending();
        // Expiry comes after receiving and sending, so bytes moved in this pass still count for a
        // request whose deadline has just passed.
        expire(Clock::now());
        answerDoorbell();
    }
}

void UsbFileCore::markGone() {
    if (!gone) {
        // Set before the requests fail, and tested first, so a second call changes nothing. The
        // socket is shut down but not closed here, since the I/O thread may be polling it while
        // another thread runs this through queueFrame().
        gone = true;
        failAll(kUsbErrorDeviceNotConnected);
        // Let the instrument see its host go too (it may have broken the framing).
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
}

void UsbFileCore::onData(std::span<const uint8_t> bytes) {
    // Bytes go straight to a read only while nothing is buffered; otherwise they would overtake
    // older data. If 700 bytes arrive for two reads of 512, the first completes and the second
    // holds 188 until more data or the transfer's end.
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
    // A finished last segment belongs to an earlier transfer, so these bytes need a new one;
    // otherwise they extend the transfer still arriving.
    if (in_.empty() || in_.back().endsTransfer) {
        in_.emplace_back();
    }
    in_.back().length += bytes.size();
}

void UsbFileCore::onDataEnd() {
    if (!in_.empty()) {
        in_.back().endsTransfer = true;
    } else if (!reads_.empty() && reads_.front().got > 0) {
        ReadRequest& r = reads_.front();
        r.completion->finish(kUsbSuccess, r.got);
        reads_.pop_front();
    }
}

void UsbFileCore::onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) {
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
    // An answer longer than the caller's buffer is cut: 16 bytes for a buffer of 8 complete as a
    // success with 8.
    const size_t n = std::min(bytes.size(), r.outSize);
    std::copy_n(bytes.data(), n, r.out);
    r.completion->finish(kUsbSuccess, n);
}

size_t UsbFileCore::sentPayload(const OutFrame& f) {
    // Counts payload without the 5 header bytes: 3 bytes sent give 0, and 105 give 100.
    return f.sent > kUsbFrameHeaderSize ? std::min(f.sent - kUsbFrameHeaderSize, f.payload) : 0;
}

std::deque<UsbFileCore::OutFrame>::iterator UsbFileCore::abortFrame(
    std::deque<OutFrame>::iterator it, UsbError e) {
    it->completion->finish(e, sentPayload(*it));
    it->completion.reset();
    // Erasing invalidates deque iterators, so callers must continue from the returned one. A frame
    // kept here has lost its completion and later passes send its remaining bytes unreported.
    if (it->sent == 0) {
        return out_.erase(it);
    }
    return ++it;
}

void UsbFileCore::sendPending() {
    while (!out_.empty() && !gone) {
        OutFrame& f = out_.front();
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = ::send(fd_, f.bytes.data() + f.sent, f.bytes.size() - f.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            // This empties out_, which leaves `f` dangling, so the function must return at once.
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
            // Success means that the socket took the whole frame, not that the instrument has read
            // it.
            f.completion->finish(kUsbSuccess, f.payload);
        }
        out_.pop_front();
    }
}

void UsbFileCore::receive(std::vector<uint8_t>& chunk) {
    // Read what is there now, a bounded amount per round so that sends are not starved,
    // and never more than the ring has room for should no read take it.
    for (int round = 0; round < 16; ++round) {
        size_t room = 0;
        {
            std::lock_guard lock(mutex);
            if (closed || gone || mustStopReading()) {
                return;
            }
            // The room stays valid while the mutex is released for recv(), since only this thread
            // adds to the ring and others can only take from it. Headers count against it too,
            // which errs on the small side.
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
        // Feeding under the mutex is what lets the sink methods touch the queues and callers'
        // buffers.
        if (!parser_.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)), *this)) {
            markGone();
            return;
        }
    }
}

Clock::time_point UsbFileCore::nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& r : reads_) {
        next = std::min(next, r.deadline);
    }
    for (const auto& f : out_) {
        // Frames without a completion have nobody to time out for; control requests have no
        // deadline in this loop.
        if (f.completion) {
            next = std::min(next, f.deadline);
        }
    }
    return next;
}

void UsbFileCore::expire(Clock::time_point now) {
    for (auto it = reads_.begin(); it != reads_.end();) {
        if (it->deadline <= now) {
            // A timed-out read still reports the bytes it has; they are in the caller's buffer and
            // are not offered to another read.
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

void detachRequest(const std::shared_ptr<UsbCompletion>& c) {
    if (!c) {
        return;
    }
    {
        // The completion's mutex is released before the file's is taken. The file's side locks
        // them the other way round, calling finish() with its own mutex held, so holding both here
        // could deadlock.
        std::lock_guard lock(c->mutex);
        if (c->done) {
            return;
        }
    }
    // `core` outlives the lock guard inside the block, so the mutex still exists when it is
    // unlocked, even if this is the last reference to the file.
    if (auto core = c->core.lock()) {
        std::lock_guard lock(core->mutex);
        core->abortRequest(c.get());
    }
}

}  // namespace trlab::impl
