// The USB driver layer: enumerate, open and talk to the instruments in the device folder.
//
// It gives the transport above it the semantics of a device file opened for overlapped I/O:
// control requests (IOCTLs) with short answers, asynchronous bulk reads and writes whose
// completion is collected through a UsbOverlapped, a result query with the bytes transferred
// and an error code, and cancelling of the calling thread's requests. All functions return a
// UsbError (platform/usb_errors.h); kUsbErrorIoPending means "accepted, runs on".
//
// Driver behaviour the transport relies on:
// - IOCTLs go to the instrument and are answered in order; the answer is copied into the
//   caller's buffer (at most its size), and the bytes returned say how many the instrument
//   sent, capped to the buffer. IOCTLs 0x43226024 (IN pipe) and 0x43226028 (OUT pipe) set the
//   pipe time-outs (u32 little-endian, 100 ns units, 0 = none) in the driver itself: they
//   complete at once with an all-zero answer. Pipe time-outs are 2000 ms after opening.
// - A bulk read completes once it holds data and the instrument's transfer it was taking has
//   ended, or when the buffer is full. If that has not happened within the IN-pipe time-out
//   (counted from the start of the read), it completes with kUsbErrorSemTimeout and keeps
//   the bytes it got. A bulk write completes when all its bytes have been handed to the
//   connection, or with kUsbErrorSemTimeout after the OUT-pipe time-out.
// - cancelIo() completes every pending request of this file that the calling thread issued
//   with kUsbErrorOperationAborted (reads keep the bytes they got). It returns at once; once
//   it has returned, the cancelled requests no longer touch the caller's buffers.
// - An instrument that goes away (its connection closes or breaks its framing) completes all
//   pending requests with kUsbErrorDeviceNotConnected, and so fails every later one.
// - IN data that no read is there to take waits in the driver, up to kInReadAhead. Beyond
//   that the driver stops reading the instrument (takes nothing more off the connection)
//   until reads have taken some: the rest waits in the instrument, as a USB device keeps what its
//   host does not collect. While a control request waits for its answer, the driver reads on, up to
//   kMaxInBytesWaiting, so that the answer can pass the IN data sent before it. Nothing the
//   instrument sent is ever dropped, and no transfer is ever cut.
// - IOCTL requests have no time-out of their own: the caller cancels them.
// - The doorbell (ringDoorbell, from any thread) asks the reader to stop waiting: while the
//   file's reader has armed it (armDoorbell), the driver completes the oldest pending read
//   that holds no part of a transfer with kUsbErrorSemTimeout, as a pipe time-out would, and
//   counts it (doorbellReads). A ring that finds no such read, or the doorbell disarmed, stays
//   pending until one is there and it is armed, or clearDoorbell. Writes, control requests and
//   reads that hold data are never touched.
//
// Each open file has one I/O thread ("UsbIo", at time-critical priority where granted) that
// moves bytes between the connection and the requests; the file's state, which that thread
// and the callers share, is its UsbFileCore (platform/usb_file_core.h).
//
// Ownership: UsbDeviceFile is held by shared_ptr; the connection closes, and its I/O thread
// ends, with the last reference (or close()). Buffers passed to a pending request must stay
// valid until it has completed (collected, cancelled or aborted by the file's close).
// Thread-safety: UsbDeviceFile may be used from several threads at once; a UsbOverlapped is
// used by one thread at a time and carries one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_errors.h"

namespace trlab {

namespace impl {
class UsbCompletion;
class UsbDeviceFileImpl;
}  // namespace impl

// Control codes the driver handles itself.
constexpr uint32_t kUsbIoctlSetReadPipeTimeout = 0x43226024;
constexpr uint32_t kUsbIoctlSetWritePipeTimeout = 0x43226028;
// Default pipe time-outs after opening.
constexpr std::chrono::milliseconds kUsbDefaultPipeTimeout{2000};

// The completion object of one request: the OVERLAPPED and its event in one. A fresh or
// completed object may be handed to a new request. Destroying (or reusing) an object whose
// request is still pending cancels that request first.
class UsbOverlapped {
  public:
    UsbOverlapped();
    ~UsbOverlapped();
    UsbOverlapped(const UsbOverlapped&) = delete;
    UsbOverlapped& operator=(const UsbOverlapped&) = delete;

    // True while the request runs on (the platform's status 0x103).
    bool pending() const;
    // Waits up to `timeout` for the request to complete; true when it has (also when no
    // request was ever started).
    bool wait(std::chrono::milliseconds timeout) const;
    // Error code of the completed request (kUsbErrorIoPending while it runs).
    UsbError error() const;
    // Bytes transferred so far (final once completed).
    size_t bytesTransferred() const;

  private:
    friend class impl::UsbDeviceFileImpl;
    std::shared_ptr<impl::UsbCompletion> completion_;
};

// One open instrument.
class UsbDeviceFile {
  public:
    // Wraps a connected stream socket (taking ownership). Used by UsbOpenDevice and by tests
    // that play the instrument on the other end of a socketpair.
    static std::shared_ptr<UsbDeviceFile> fromSocket(int fd);
    ~UsbDeviceFile();
    UsbDeviceFile(const UsbDeviceFile&) = delete;
    UsbDeviceFile& operator=(const UsbDeviceFile&) = delete;

    // Sends the control request `code` with `inSize` request bytes (`in` may be null when 0).
    // kUsbSuccess: completed at once (only the driver's own codes, above), `*bytesReturned`
    // set. kUsbErrorIoPending: collect through `ov`. Anything else: failed at once.
    UsbError deviceIoControl(uint32_t code, const uint8_t* in, size_t inSize, uint8_t* out,
                             size_t outSize, uint32_t* bytesReturned, UsbOverlapped& ov);
    // Starts a bulk read of up to `size` bytes into `buffer` (IN pipe). kUsbSuccess when
    // data already waiting completed it at once (`*bytesRead` set), kUsbErrorIoPending, or
    // an error.
    UsbError readFile(uint8_t* buffer, size_t size, uint32_t* bytesRead, UsbOverlapped& ov);
    // Starts a bulk write of `size` bytes (OUT pipe); the bytes are copied, so `buffer` may be
    // reused at once. kUsbSuccess when all went out at once, kUsbErrorIoPending, or an error.
    UsbError writeFile(const uint8_t* buffer, size_t size, uint32_t* bytesWritten,
                       UsbOverlapped& ov);
    // The result of the request carried by `ov`: its error code, with `*bytes` set to the
    // bytes transferred. With `wait` false a request that still runs gives
    // kUsbErrorIoIncomplete; with `wait` true the call blocks until it completes.
    UsbError getOverlappedResult(UsbOverlapped& ov, uint32_t* bytes, bool wait);
    // Cancels the calling thread's pending requests (see above). kUsbErrorInvalidHandle
    // after close().
    UsbError cancelIo();
    // Aborts every pending request (kUsbErrorOperationAborted), drops the connection and
    // stops the file's I/O thread. Later requests fail with kUsbErrorInvalidHandle.
    void close();

    // The doorbell (see above). ringDoorbell may be called from any thread at any time, also
    // after close(); it does nothing on a closed or gone file.
    void ringDoorbell();
    void armDoorbell(bool armed);
    void clearDoorbell();
    // Reads completed by the doorbell so far.
    uint64_t doorbellReads() const;

    // Pipe time-outs currently in force (set through the two driver IOCTLs).
    std::chrono::microseconds readPipeTimeout() const;
    std::chrono::microseconds writePipeTimeout() const;
    // False once the instrument has gone away or the file was closed.
    bool connected() const;
    // IN bytes received from the instrument that no read has taken yet. From kInReadAhead on
    // the driver stops reading the instrument (see above); at most kMaxInBytesWaiting.
    size_t inBytesWaiting() const;
    // A few of the largest reads the transport makes, so that the instrument's answers never
    // wait behind more than a few milliseconds of its streams.
    static constexpr size_t kInReadAhead = 1u << 20;
    static constexpr size_t kMaxInBytesWaiting = 64u << 20;

  private:
    explicit UsbDeviceFile(std::unique_ptr<impl::UsbDeviceFileImpl> impl);
    std::unique_ptr<impl::UsbDeviceFileImpl> impl_;
};

// The present instruments' device paths, in name order. kUsbErrorAccessDenied when the
// device folder is refused (platform/usb_device_folder.h).
UsbError UsbEnumerateDevices(std::vector<std::string>& paths);

// Opens the instrument whose device path is exactly `path`. On failure returns null and sets
// `error`: kUsbErrorFileNotFound (no such instrument, or a path that is not a plain name),
// kUsbErrorDeviceNotConnected (its socket is stale), kUsbErrorAccessDenied (folder refused).
std::shared_ptr<UsbDeviceFile> UsbOpenDevice(const std::string& path, UsbError& error);

}  // namespace trlab
