/*
 * Runs bulk USB reads and writes as overlapped requests, with at most one outstanding per buffer.
 * A start call either finishes at once and returns true, or sets pending_ and returns false;
 * waitAsync() then collects the result, or cancelTransfer() gives it up. Both buffer kinds share
 * the wait and cancel helpers here, and report timeouts by a separate exception type from other
 * driver errors. A missing device file is treated as an invalid handle error.
 */
#include "usb/bulk_buffers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>

#include "foundations/qx_exception.h"
#include "usb/usb_log.h"

namespace trlab {

namespace {

// Length of one wait step in milliseconds. Atomic because it is a process-wide setting that can be
// changed while another thread is waiting.
std::atomic<int64_t> waitSliceMs{10};

// `lead`, the code as a number, then `tail`.
std::string withCode(const char* lead, UsbError code, const char* tail) {
    std::ostringstream text;
    text << lead << static_cast<int>(code) << tail;
    return text.str();
}

void pollPending(UsbOverlapped& ov, UsbDeviceFile* file, const char* what) {
    usbWaitPending(ov, file, what);
}

// Cancels the request of `holder`. A cancel reaches only the calling thread's requests and
// completes them at once; a request that another thread issued (a device closed from another
// thread than the one that ran it) is dropped with its completion object instead.
void cancelPending(EventHandle_USBUMDF& holder, UsbDeviceFile* file) {
    const UsbError e = file != nullptr ? file->cancelIo() : kUsbErrorInvalidHandle;
    if (e != kUsbSuccess) {
        usbLog(logging::error, withCode("Error ", e, " during read cancel."));
    }
    // Also reached when there is no file or the cancel failed, since those errors are only logged.
    if (holder.overlapped().pending()) {
        holder.abandon();
    }
}

void logCancelFailure(const QXIOException& e) {
    usbLog(logging::error,
           std::string("Caught an exception during cancelling all pending transfers. This may "
                       "result in resource leakage. ") +
               e.what());
}

}  // namespace

void usbWaitPending(UsbOverlapped& ov, UsbDeviceFile* file, const char* what) {
    // A request usually completes well within the hung threshold: one wait covers it, so
    // that a waiting thread wakes once, when the request completes.
    int counter = kUsbMaxWaitSlices + 1;
    if (ov.wait(usbWaitSlice() * counter)) {
        return;
    }
    // Past the threshold, each round logs, cancels and waits one more slice. The loop ends only
    // once the request is no longer pending, so a normal return means that it has completed.
    while (ov.pending()) {
        // The literal "0ms" multiplies the count by ten, which fits the default 10 ms slice: a
        // counter of 12 prints "120ms". With another slice length the printed time is not the real
        // one.
        usbLog(logging::error, "Serious fail. Too long timeout (" + std::to_string(counter) +
                                   "0ms) during " + what + ".");
        const UsbError e = file != nullptr ? file->cancelIo() : kUsbErrorInvalidHandle;
        if (e != kUsbSuccess) {
            usbLog(logging::error, withCode("Error ", e, " during read cancel."));
        }
        ++counter;
        ov.wait(usbWaitSlice());
    }
}

std::chrono::milliseconds usbWaitSlice() {
    return std::chrono::milliseconds(waitSliceMs.load());
}

void setUsbWaitSliceForTesting(std::chrono::milliseconds slice) {
    waitSliceMs = slice.count();
}

// ---------------------------------------------------------------------------------------------
// Read buffer

template <typename P, typename H>
ReadBuffer_USBUMDF<P, H>::ReadBuffer_USBUMDF()
    : eventHolder_(std::make_shared<EventHandle_USBUMDF>()) {}

template <typename P, typename H>
ReadBuffer_USBUMDF<P, H>::~ReadBuffer_USBUMDF() {
    // The request refers to this object's storage and event, so it has to be ended before they go.
    // An exception leaving a destructor would terminate the program, hence the catch.
    try {
        cancelTransfer();
    } catch (const QXIOException& e) {
        logCancelFailure(e);
    }
}

template <typename P, typename H>
void ReadBuffer_USBUMDF<P, H>::setCapacity(uint64_t n) {
    capacity_ = n;
    data_.reserve(n);
    readPosition_ = 0;
}

template <typename P, typename H>
void ReadBuffer_USBUMDF<P, H>::setFilledClamped(uint64_t bytes, uint64_t requested) {
    // The driver never reports more than was asked for; should it, the count is not trusted.
    setFilled(std::min(bytes, requested));
}

// Returns true when the data is already there and false when waitAsync() must follow. A timeout
// keeps the bytes that did arrive, while other errors discard the contents; both throw with
// pending_ still clear, so a new read may be started.
template <typename P, typename H>
bool ReadBuffer_USBUMDF<P, H>::readAsync(uint64_t n) {
    // A second request would share the event holder and the storage with the one still running.
    if (pending_) {
        QX_THROW(QXIOException("Transfer is still pending!"));
    }
    if (n > capacity_) {
        QX_THROW(QXIOException("Requested a too large data package."));
    }
    // Done before the call so that the length asked for is on record: waitAsync() reads it back
    // from validBytes_ as the upper limit for the driver's count.
    setFilled(n);
    uint32_t bytesRead = 0;
    UsbDeviceFile* f = file();
    const UsbError e = f != nullptr
                           ? f->readFile(data_.data(), n, &bytesRead, eventHolder_->overlapped())
                           : kUsbErrorInvalidHandle;
    switch (e) {
        case kUsbSuccess:
            // The length drops from the requested size to what arrived: 512 asked and 100 read
            // leaves 100.
            setFilledClamped(bytesRead, n);
            return true;
        case kUsbErrorIoPending:
            pending_ = 1;
            return false;
        case kUsbErrorSemTimeout:
            usbLog(logging::status, "readAsync: Resize in timeout from " +
                                        std::to_string(data_.size()) + " to " +
                                        std::to_string(validBytes_));
            setFilledClamped(bytesRead, n);
            QX_THROW(QXIOTimeoutException("Read timeout during readAsync()."));
        default:
            consume();
            QX_THROW(QXIOInternalException(withCode("Read error ", e, " during readAsync().")));
    }
}

// Finishes the read begun by readAsync(). Without a pending request it only rewinds, so callers
// may call it whether readAsync() returned true or false.
template <typename P, typename H>
void ReadBuffer_USBUMDF<P, H>::waitAsync() {
    if (!pending_) {
        rewind();
        return;
    }
    // Cleared before anything below can throw, so a failed wait does not block the next
    // readAsync().
    pending_ = 0;
    const uint64_t requested = validBytes_;
    UsbOverlapped& ov = eventHolder_->overlapped();
    UsbDeviceFile* f = file();
    pollPending(ov, f, "bulk read");
    uint32_t bytesRead = 0;
    const UsbError e =
        f != nullptr ? f->getOverlappedResult(ov, &bytesRead, true) : kUsbErrorInvalidHandle;
    if (e == kUsbSuccess) {
        if (ov.error() != kUsbSuccess) {
            std::printf("Size Overlapped: %zu, Size: %u, Error: %u.\n", ov.bytesTransferred(),
                        bytesRead, static_cast<unsigned>(ov.error()));
            data_.clear();
        }
        setFilledClamped(bytesRead, requested);
        return;
    }
    if (e == kUsbErrorSemTimeout) {
        // Bytes received before the timeout stay available to a caller that catches the exception.
        setFilledClamped(bytesRead, requested);
        QX_THROW(QXIOTimeoutException("Read timeout during waitAsync()."));
    }
    consume();
    QX_THROW(QXIOInternalException(withCode("Read error ", e, " during waitAsync().")));
}

template <typename P, typename H>
void ReadBuffer_USBUMDF<P, H>::cancelTransfer() {
    if (!pending_) {
        return;
    }
    // The request is ended or dropped first; only then is the buffer's content given up.
    cancelPending(*eventHolder_, file());
    consume();
    pending_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Write buffer

template <typename P, typename H>
WriteBuffer_USBUMDF<P, H>::WriteBuffer_USBUMDF(uint64_t capacity)
    : capacity_(capacity), eventHolder_(std::make_shared<EventHandle_USBUMDF>()) {
    data_.reserve(capacity);
}

template <typename P, typename H>
WriteBuffer_USBUMDF<P, H>::~WriteBuffer_USBUMDF() {
    try {
        cancelTransfer();
    } catch (const QXIOException& e) {
        logCancelFailure(e);
    }
}

// Sends the caller's bytes without copying them into data_. When this returns false, keep them
// alive and unchanged until waitAsync() or cancelTransfer() has ended the request.
template <typename P, typename H>
bool WriteBuffer_USBUMDF<P, H>::writeAsync(const uint8_t* bytes, uint64_t n) {
    return startWrite(bytes, n, false);
}

// Sends what has been collected in data_. The flag passed along only selects the wording of the
// error messages.
template <typename P, typename H>
bool WriteBuffer_USBUMDF<P, H>::writeAsync() {
    return startWrite(data_.data(), data_.size(), true);
}

template <typename P, typename H>
bool WriteBuffer_USBUMDF<P, H>::startWrite(const uint8_t* bytes, uint64_t n, bool ownBytes) {
    if (pending_) {
        QX_THROW(QXIOException("Transfer is still pending!"));
    }
    transferLength_ = n;
    uint32_t written = 0;
    UsbDeviceFile* f = file();
    const UsbError e = f != nullptr ? f->writeFile(bytes, n, &written, eventHolder_->overlapped())
                                    : kUsbErrorInvalidHandle;
    // Returns before the clear below, because the request may still be reading from data_.
    if (e == kUsbErrorIoPending) {
        pending_ = 1;
        return false;
    }
    // Emptied on success and failure alike, so a caller that wants to retry after an exception
    // must supply the bytes again.
    data_.clear();
    if (e == kUsbSuccess) {
        return true;
    }
    if (e == kUsbErrorSemTimeout) {
        QX_THROW(QXIOTimeoutException(ownBytes ? "Write timeout during writeAsync()."
                                               : "Write timeout during waitAsync()"));
    }
    QX_THROW(QXIOInternalException(
        withCode("Write error ", e, ownBytes ? " during writeAsync()." : " during waitAsync().")));
}

template <typename P, typename H>
void WriteBuffer_USBUMDF<P, H>::waitAsync() {
    if (!pending_) {
        return;
    }
    // As in the read buffer, the flag is cleared first so that an exception leaves the object
    // ready for another write.
    pending_ = 0;
    UsbOverlapped& ov = eventHolder_->overlapped();
    UsbDeviceFile* f = file();
    pollPending(ov, f, "bulk write");
    uint32_t written = 0;
    const UsbError e =
        f != nullptr ? f->getOverlappedResult(ov, &written, true) : kUsbErrorInvalidHandle;
    // Only now, with the request complete, can the bytes be released.
    data_.clear();
    if (e == kUsbSuccess) {
        return;
    }
    if (e == kUsbErrorSemTimeout) {
        QX_THROW(QXIOTimeoutException("Write timeout during waitAsync()."));
    }
    QX_THROW(QXIOInternalException(withCode("Write error ", e, " during waitAsync().")));
}

// Unlike the read side, this clears the contents even when nothing is pending, so bytes collected
// but not yet sent are dropped too.
template <typename P, typename H>
void WriteBuffer_USBUMDF<P, H>::cancelTransfer() {
    if (pending_) {
        cancelPending(*eventHolder_, file());
        pending_ = 0;
    }
    data_.clear();
}

// The member definitions live in this source file, so other files can link only against the
// combinations instantiated here. A new protocol or hardware pair needs its own two lines.
template class ReadBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;
template class WriteBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;

}  // namespace trlab
