// Bulk transfer buffers: each owns its memory and its completion object, so that a transfer
// can be started, left running, and collected later.
//
// ReadBuffer_USBUMDF receives from the IN pipe into its own bytes (its fill state is the
// ReadBufferData the IN-packet decoder consumes); WriteBuffer_USBUMDF queues bytes for the
// OUT pipe and sends them, or sends the caller's bytes. A wait blocks on the completion for
// up to 201 slices of usbWaitSlice() at once; a transfer still pending then is logged and
// cancelled on every further slice until the driver completes it (usbWaitPending). Time-outs
// reported by the driver (ERROR_SEM_TIMEOUT) throw QXIOTimeoutException (a read keeps the bytes
// that arrived), other system errors QXIOInternalException, misuse QXIOException.
//
// Ownership: the interface owns its buffers; each buffer shares the device handle.
// Thread-safety: none; one owner thread, which also issues every cancel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "usb/read_buffer_data.h"
#include "usb/usb_handles.h"

namespace trlab {

// Tags of the only transport this program speaks.
struct ProtocolKT5 {};
struct HardwareKT5USB {};

template <typename Protocol, typename Hardware>
class ReadBuffer_USBUMDF : public ReadBufferData {
  public:
    // The IN endpoint the buffer serves (the transfers go through the device file).
    static constexpr uint8_t kEndpoint = 0x86;

    ReadBuffer_USBUMDF();
    ~ReadBuffer_USBUMDF();

    void setCapacity(uint64_t n);
    uint64_t capacity() const { return capacity_; }
    // Starts a read of n bytes; true when it completed at once, false while in flight.
    bool readAsync(uint64_t n);
    // Collects the read in flight, if any; the read position goes to the start.
    void waitAsync();
    // Cancels the read in flight, if any, and empties the buffer. Never throws.
    void cancelTransfer();

    bool pending() const { return pending_ != 0; }
    uint32_t timeoutMs() const { return timeoutMs_; }
    void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }
    void setDeviceHandle(std::shared_ptr<Handle_USBUMDF> handle) {
        deviceHandle_ = std::move(handle);
    }

  private:
    UsbDeviceFile* file() const { return deviceHandle_ ? deviceHandle_->get() : nullptr; }
    void setFilledClamped(uint64_t bytes, uint64_t requested);

    uint64_t capacity_ = 0;
    uint8_t pending_ = 0;
    uint32_t timeoutMs_ = 2000;
    std::shared_ptr<Handle_USBUMDF> deviceHandle_;
    std::shared_ptr<EventHandle_USBUMDF> eventHolder_;
};

template <typename Protocol, typename Hardware>
class WriteBuffer_USBUMDF {
  public:
    // The OUT endpoint the buffer serves (the transfers go through the device file).
    static constexpr uint8_t kEndpoint = 0x02;

    explicit WriteBuffer_USBUMDF(uint64_t capacity);
    ~WriteBuffer_USBUMDF();
    WriteBuffer_USBUMDF(const WriteBuffer_USBUMDF&) = delete;
    WriteBuffer_USBUMDF& operator=(const WriteBuffer_USBUMDF&) = delete;

    // Starts a write of the caller's n bytes; true when it completed at once.
    bool writeAsync(const uint8_t* bytes, uint64_t n);
    // Starts a write of the queued bytes; true when it completed at once.
    bool writeAsync();
    // Collects the write in flight, if any.
    void waitAsync();
    // Cancels the write in flight, if any, and empties the queued bytes. Never throws.
    void cancelTransfer();

    // The queued bytes (appended to by the owner while no write of them is in flight).
    std::vector<uint8_t>& data() { return data_; }
    const std::vector<uint8_t>& data() const { return data_; }
    uint64_t capacity() const { return capacity_; }
    bool pending() const { return pending_ != 0; }
    uint64_t transferLength() const { return transferLength_; }
    void setDeviceHandle(std::shared_ptr<Handle_USBUMDF> handle) {
        deviceHandle_ = std::move(handle);
    }

  private:
    UsbDeviceFile* file() const { return deviceHandle_ ? deviceHandle_->get() : nullptr; }
    bool startWrite(const uint8_t* bytes, uint64_t n, bool ownBytes);

    std::vector<uint8_t> data_;
    uint64_t capacity_;
    uint8_t pending_ = 0;
    uint64_t transferLength_ = 0;
    std::shared_ptr<Handle_USBUMDF> deviceHandle_;
    std::shared_ptr<EventHandle_USBUMDF> eventHolder_;
};

using ReadBufferKT5 = ReadBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;
using WriteBufferKT5 = WriteBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;

extern template class ReadBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;
extern template class WriteBuffer_USBUMDF<ProtocolKT5, HardwareKT5USB>;

}  // namespace trlab
