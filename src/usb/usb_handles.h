// Holders of the driver objects that the interface and its transfer buffers share.
//
// Handle_USBUMDF holds the open device file; the interface and its four buffers share it, so
// the file stays open until the last of them lets go. EventHandle_USBUMDF holds the
// completion object (the overlapped record and its event in one) of one buffer.
//
// Ownership: shared by reference count. Thread-safety: used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>

#include "platform/usb_driver.h"

namespace trlab {

class Handle_USBUMDF {
  public:
    explicit Handle_USBUMDF(std::shared_ptr<UsbDeviceFile> file) : file_(std::move(file)) {}
    ~Handle_USBUMDF() {
        if (file_) {
            file_->close();
        }
    }
    Handle_USBUMDF(const Handle_USBUMDF&) = delete;
    Handle_USBUMDF& operator=(const Handle_USBUMDF&) = delete;

    UsbDeviceFile* get() const { return file_.get(); }
    // For other threads that ring the file's doorbell while it is open.
    std::weak_ptr<UsbDeviceFile> weak() const { return file_; }

  private:
    std::shared_ptr<UsbDeviceFile> file_;
};

class EventHandle_USBUMDF {
  public:
    EventHandle_USBUMDF() : overlapped_(std::make_unique<UsbOverlapped>()) {}
    EventHandle_USBUMDF(const EventHandle_USBUMDF&) = delete;
    EventHandle_USBUMDF& operator=(const EventHandle_USBUMDF&) = delete;

    UsbOverlapped& overlapped() { return *overlapped_; }
    // Drops the request in flight, whichever thread issued it (a cancel reaches only the
    // calling thread's requests), and starts afresh with a new completion object.
    void abandon() { overlapped_ = std::make_unique<UsbOverlapped>(); }

  private:
    std::unique_ptr<UsbOverlapped> overlapped_;
};

// Length of one slice of the waits on a pending request (10 ms). Ten slices make 100 ms,
// 200 slices the 2 s after which a hung request is cancelled. Tests shorten it.
std::chrono::milliseconds usbWaitSlice();
void setUsbWaitSliceForTesting(std::chrono::milliseconds slice);

// Slices after which a pending request is taken as hung.
constexpr int kUsbMaxWaitSlices = 200;

// Waits for the request of `ov` to complete: in one wait for the first 201 slices, then slice
// by slice, each further slice preceded by the log line "Serious fail. Too long timeout
// (<slices>0ms) during <what>." and a cancel of the calling thread's requests on `file`.
void usbWaitPending(UsbOverlapped& ov, UsbDeviceFile* file, const char* what);

}  // namespace trlab
