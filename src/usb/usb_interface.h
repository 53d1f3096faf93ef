// Interface_USBUMDF: the program's handle on one instrument's device file.
//
// It enumerates the instruments of the driver's device interface, opens one by its device
// path, owns the four bulk transfer buffers, and performs every control request (IOCTL)
// through transferIOCTL. Control codes are 0x43226000 + 4 * (function - 0x800); every answer
// the program asks for is 8 bytes, whose byte 1 is the driver's failure flag (the caller
// tests it). A pending request is waited for up to 201 slices of usbWaitSlice() at once; then
// each further slice logs "Serious fail. Too long timeout (...0ms) during IOCTL." and cancels.
//
// Ownership: owns its buffers and the device information set; shares the device handle
// with its buffers. Thread-safety: none; used by one thread at a time (the device's thread,
// or the thread that scans for devices).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/bulk_buffers.h"
#include "usb/device_id.h"
#include "usb/usb_handles.h"

namespace trlab {

// Control code of driver function `function` (0x800 and up).
constexpr uint32_t usbControlCode(uint32_t function) {
    return 0x43226000u + 4u * (function - 0x800u);
}

// One control request: the code and the request bytes.
template <uint32_t Code>
class IOCTL {
  public:
    static constexpr uint32_t kCode = Code;
    explicit IOCTL(const std::vector<uint8_t>& request) : request_(request) {}
    const std::vector<uint8_t>& request() const { return request_; }

  private:
    std::vector<uint8_t> request_;
};

// A snapshot of the present instruments' device paths, taken at construction.
class HardwareDeviceInfo {
  public:
    // Throws QXIOInternalException (default message) when the device folder is refused.
    HardwareDeviceInfo();
    // Paths of the members; member i for i < size().
    const std::vector<DevicePath>& paths() const { return paths_; }

  private:
    std::vector<DevicePath> paths_;
};

class Interface_USBUMDF {
  public:
    static constexpr uint64_t kWriteBufferCapacity = 0x4000;
    static constexpr uint64_t kReadBufferCapacity = 0x20000;
    static constexpr size_t kAnswerSize = 8;
    // Enumeration gives up after this many member indexes that failed.
    static constexpr uint32_t kMaxEnumerationIndex = 1000;

    Interface_USBUMDF();
    ~Interface_USBUMDF();
    Interface_USBUMDF(const Interface_USBUMDF&) = delete;
    Interface_USBUMDF& operator=(const Interface_USBUMDF&) = delete;

    // The device paths of all present instruments, in enumeration order; renews the device
    // information set first.
    std::vector<DevicePath> getDeviceList();
    // Opens the instrument at `path` in the current device information set and sends the
    // pipe time-outs. Throws QXIOInternalException when it is not found.
    void openDevice(const DevicePath& path);
    // Hands the device handle to the four transfer buffers.
    void attachBuffers();
    // Empties the read buffers, destroys the write buffers (cancelling their writes),
    // cancels pending I/O and drops the device handle. Never throws.
    void closeDevice();
    // Cancels the calling thread's pending requests on the device file.
    void cancelPendingIo();
    // The device file's doorbell (platform/usb_driver.h); nothing while no device is open.
    // deviceFile() is for other threads that ring it.
    std::weak_ptr<UsbDeviceFile> deviceFile() const;
    void ringDoorbell();
    void armDoorbell(bool armed);
    void clearDoorbell();
    uint64_t doorbellReads() const;
    bool isOpen() const { return deviceHandle_ != nullptr; }

    // Sends `ioctl` and fills `answer` (its size is the expected answer size).
    template <uint32_t Code>
    void transferIOCTL(const IOCTL<Code>& ioctl, std::vector<uint8_t>& answer) {
        transferControl(Code, ioctl.request(), answer);
    }
    void transferControl(uint32_t code, const std::vector<uint8_t>& request,
                         std::vector<uint8_t>& answer);

    // Request bytes of the pipe time-out requests: ms * 10000 (100 ns units), little-endian.
    static std::vector<uint8_t> pipeTimeoutRequest(uint32_t ms);
    void setReadPipeTimeout(uint32_t ms);
    void setWritePipeTimeout(uint32_t ms);

    uint32_t generalTimeout() const { return timeouts_[0]; }
    void setGeneralTimeout(uint32_t ms) { timeouts_[0] = ms; }
    uint32_t readPipeTimeout() const { return timeouts_[1]; }
    void setReadPipeTimeoutValue(uint32_t ms) { timeouts_[1] = ms; }
    uint32_t writePipeTimeout() const { return timeouts_[2]; }

    // Null after closeDevice().
    WriteBufferKT5* writeBuffer(size_t i) { return writeBuffers_[i].get(); }
    // Exchanges the roles of the two write buffers.
    void swapWriteBuffers() { std::swap(writeBuffers_[0], writeBuffers_[1]); }
    ReadBufferKT5& readBuffer(size_t i) { return readBuffers_[i]; }

  private:
    UsbDeviceFile* file() const { return deviceHandle_ ? deviceHandle_->get() : nullptr; }
    // Member `index` of the current device information set: kUsbSuccess with its path, or
    // kUsbErrorNoMoreItems.
    UsbError enumerateMember(uint32_t index, DevicePath& path) const;

    std::shared_ptr<Handle_USBUMDF> deviceHandle_;
    std::unique_ptr<HardwareDeviceInfo> deviceInfo_;
    std::array<std::unique_ptr<WriteBufferKT5>, 2> writeBuffers_;
    std::array<ReadBufferKT5, 2> readBuffers_;
    std::array<uint32_t, 3> timeouts_{2000, 2000, 2000};
    UsbOverlapped ioctlEvent_;
};

}  // namespace trlab
