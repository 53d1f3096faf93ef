// The state of one open device file (platform/usb_driver.h) and its I/O thread's loop: the
// pending reads, control requests and outgoing frames, and the IN data the instrument sent
// that no read has taken yet. The I/O thread moves bytes between the connection and the
// requests; the callers (UsbDeviceFile's operations) start, cancel and complete requests.
// Callers' buffers are written only under the mutex and only while their request has not
// completed.
//
// While the IN data no read has taken reaches the driver's limit (inLimit), the driver stops
// reading the instrument: the I/O thread leaves the connection unread, so what the instrument
// sends waits in the socket and then in the instrument, until reads take some.
//
// Ownership: held by shared_ptr by its UsbDeviceFile (and, for the I/O thread's run, by that
//   thread); a request's UsbCompletion refers to it weakly. Owns the connection's socket.
// Lifetime: from the file's opening until the last holder lets go; the socket closes with
//   closeSocket, once the I/O thread has ended.
// Thread-safety: every member marked "caller holds the mutex" (and every public field but
//   the mutex) is guarded by `mutex`; run() is the I/O thread's own; wake() and the
//   constructor's and destructor's work need no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/usb_driver.h"
#include "platform/usb_errors.h"
#include "platform/usb_frame.h"
#include "platform/usb_in_ring.h"

namespace trlab::impl {

using Clock = std::chrono::steady_clock;

class UsbFileCore;

// Shared between a request's UsbOverlapped and the file that runs the request. Any thread;
// guarded by its own mutex.
class UsbCompletion {
  public:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    UsbError error = kUsbErrorIoPending;
    size_t bytes = 0;
    // The file running the request, so that a dropped UsbOverlapped can abort it.
    std::weak_ptr<UsbFileCore> core;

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

    // Takes ownership of the connected socket `fd`.
    explicit UsbFileCore(int fd);
    ~UsbFileCore() override;

    // Drops the connection (the instrument sees its host go). Only once the I/O thread is gone.
    void closeSocket();

    std::mutex mutex;
    bool closed = false;
    bool gone = false;
    std::chrono::microseconds readTimeout{kUsbDefaultPipeTimeout};
    std::chrono::microseconds writeTimeout{kUsbDefaultPipeTimeout};

    // Caller holds the mutex; the slot's previous request has been detached already.
    std::shared_ptr<UsbCompletion> startRequest(std::shared_ptr<UsbCompletion>& slot);
    // Caller holds the mutex. Why no request may start now, or kUsbSuccess.
    UsbError unusable() const;
    // Wakes the I/O thread. Any thread, no lock needed.
    void wake();

    // Caller holds the mutex. Queues a frame and sends as much as goes at once.
    void queueFrame(OutFrame frame);
    // Caller holds the mutex. Takes buffered IN data into a new read; true if it completed.
    bool fillFromBuffer(ReadRequest& r);
    // Caller holds the mutex. IN bytes received that no read has taken yet.
    size_t buffered() const { return inData_.size(); }
    // Caller holds the mutex. How much IN data the driver may hold before it stops reading
    // the instrument: its read-ahead, or all its ring while a control request waits for an
    // answer that may come behind IN data.
    size_t inLimit() const;
    // Caller holds the mutex. Whether the driver must stop reading the instrument: it takes
    // nothing more off the connection until reads take some (or an answer is awaited).
    bool mustStopReading() const { return buffered() >= inLimit(); }
    // Caller holds the mutex. Wakes the I/O thread when it stopped reading the instrument and
    // may now read again.
    void wakeIfMayReadAgain() {
        if (readingStopped_ && !mustStopReading()) {
            wake();
        }
    }

    // Caller holds the mutex.
    void addRead(ReadRequest r) {
        reads_.push_back(std::move(r));
        wake();
    }
    // Caller holds the mutex.
    void addIoctl(IoctlRequest r) {
        ioctls_.push_back(std::move(r));
        wakeIfMayReadAgain();
    }

    // Caller holds the mutex. Completes the oldest read as a pipe time-out when the doorbell
    // rang, is armed, and that read holds no part of a transfer.
    void answerDoorbell();

    // The doorbell's state (usb_driver.h); caller holds the mutex.
    bool doorbellRung = false;
    bool doorbellArmed = false;
    uint64_t doorbellReads = 0;

    // Caller holds the mutex. Completes the requests `owner` issued as cancelled.
    void cancelThread(std::thread::id owner);
    // Caller holds the mutex. Aborts the one request that `c` belongs to.
    void abortRequest(UsbCompletion* c);
    // Caller holds the mutex. Completes every request with `error`.
    void failAll(UsbError error);

    // The I/O thread's loop: moves bytes between the socket and the requests until the file
    // is closed or the instrument has gone.
    void run();

    // Caller holds the mutex. The instrument has gone: fails every request.
    void markGone();

    // UsbFrameSink, called with the mutex held.
    void onDataBegin(UsbFrameType, size_t) override {}
    void onData(std::span<const uint8_t> bytes) override;
    void onDataEnd() override;
    void onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) override;

  private:
    static size_t sentPayload(const OutFrame& f);

    // Completes a write early. A frame that has begun to go out must still be finished, or
    // the connection's framing would break; one that has not is dropped.
    std::deque<OutFrame>::iterator abortFrame(std::deque<OutFrame>::iterator it, UsbError e);
    void sendPending();
    // The I/O thread; takes the mutex itself.
    void receive(std::vector<uint8_t>& chunk);
    Clock::time_point nextDeadline() const;
    void expire(Clock::time_point now);

    int fd_;
    int wake_ = -1;
    UsbFrameParser parser_;
    std::deque<ReadRequest> reads_;
    std::deque<IoctlRequest> ioctls_;
    std::deque<OutFrame> out_;
    std::deque<Segment> in_;
    UsbInRing inData_;             // the bytes of in_, in order
    bool readingStopped_ = false;  // the I/O thread left the connection unread at its last look
};

// Aborts the request a completion object still carries (a dropped or reused UsbOverlapped),
// so that no file writes into a buffer its owner may already have released. Any thread; takes
// the completion's and then the file's mutex.
void detachRequest(const std::shared_ptr<UsbCompletion>& c);

}  // namespace trlab::impl
