// IOKT5_USB: the I/O object of one attached KT5 instrument, the only path by which a device
// object talks to it.
//
// Construction opens the instrument through its driver interface and runs the bring-up
// sequence (vendor reset, identity, lock-in and pipe draining, zero-image upload). Afterwards
// it offers the controller's control requests as typed methods, frames register writes and
// read requests into the OUT stream through two coalescing 16 KiB write buffers, returns the
// payload of IN packets one block at a time with its register address (readData), and
// uploads FPGA images (program).
//
// OUT stream, little-endian: write packet {0x00005A47, length | 1 (bit 1 clear), address & ~3,
// payload}; read request {0x00005A47, length & ~3, address & ~3}.
//
// Ownership: owned by value by its device object; holds its identity for its whole life.
// Thread-safety: none; built on the scanning thread, then used by the device's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "usb/bitstream.h"
#include "usb/device_id.h"
#include "usb/in_packet_decoder.h"
#include "usb/io_device_base.h"
#include "usb/usb_interface.h"
#include "usb/usb_records.h"

namespace trlab {

class IOKT5_USB : public IODeviceBase {
  public:
    // Uploads that end with the INIT bit missing (a CRC error) are retried this many times
    // before the upload is given up.
    static constexpr int kMaxProgramRetries = 3;
    static constexpr uint64_t kMicrosecondsPerDay = 86'400'000'000ULL;

    // Opens and initialises the instrument of `identity` (a DeviceID_KT5USB that must still
    // be alive). Throws what a step throws; nothing stays open then.
    explicit IOKT5_USB(std::weak_ptr<DeviceID> identity);
    ~IOKT5_USB() override;
    IOKT5_USB(const IOKT5_USB&) = delete;
    IOKT5_USB& operator=(const IOKT5_USB&) = delete;

    // IODeviceBase
    void start() override {}
    IOTransferStats transferStats() const override { return {}; }
    void stop() override {}
    void resetStats() override {}
    bool isOpen() const override { return true; }
    uint32_t getSerialNumber() const override { return deviceInfo_.serialNumber; }
    void keepAlive() override {}

    // Reads versions, register 32 and register 40 afresh.
    UsbDeviceInfo getDeviceInfo();
    uint64_t getBytesRead() const { return decoder_.bytesDecoded(); }
    uint64_t getBytesWritten() const { return bytesWritten_; }
    uint64_t getMessagesSkipped() const { return decoder_.messagesSkipped(); }
    // Takes the next IN packet counter as the new reference.
    void resyncPacketCount();
    // The current UTC time of day in microseconds (0 .. 86 399 999 999); the start mark of
    // readData.
    uint64_t getTimeOfDayUs() const;
    // Microseconds from the time-of-day mark `startUs` to `nowUs`, across midnight.
    static uint64_t elapsedUs(uint64_t nowUs, uint64_t startUs);
    // Replaces the time-of-day source (tests).
    void setTimeOfDaySource(std::function<uint64_t()> source) { timeOfDay_ = std::move(source); }

    // Control requests. A request that the driver answers as failed throws
    // QXIOInternalException; time-outs of the transfer pass through.
    uint32_t getQXValue(uint32_t index);
    Version getVersions();
    void reset(uint8_t value);
    void startProgram(uint64_t length, uint8_t flag);
    ConfigStatus getConfigStatus();
    DeviceStats getStats(uint8_t index);
    void dummyRead();
    void lockIn(uint8_t value);
    // Reads bytes.size() bytes from register `reg` on, in chunks of at most 4.
    void readRegister(uint8_t reg, std::vector<uint8_t>& bytes);
    // Reads words.size() 16-bit little-endian words from register `reg` on, 2 per chunk.
    void readRegister(uint8_t reg, std::vector<uint16_t>& words);
    void vendorReset(uint8_t value);
    void clearPipe(uint8_t pipe);

    // Reads and drops what waits in the IN pipe (as many 512-byte reads as the controller
    // counts); a time-out ends it quietly.
    void drainReadPipe();

    // OUT stream: one queueWriteBegin, then queueWriteData until `length` bytes were given;
    // read requests only between write packets.
    void queueWriteBegin(uint32_t address, uint32_t length);
    void queueWriteData(const uint8_t* data, uint32_t count);
    void queueRequestData(uint32_t address, uint32_t length);
    // Hands the queued OUT bytes to the driver.
    void flush();

    // Returns the next block of IN data: payload of one packet, or of a chain of packets
    // flagged as continued, written to buffer (null: skipped) of maxBytes bytes; its address
    // and length through the pointers (either may be null). Address 0 and length 0 when
    // nothing arrived within timeoutMs (0: no limit) counted from startUs, or when a read
    // timed out with no block or packet in progress; a read time-out in the middle of a block
    // throws QXIOTimeoutException.
    //
    // While reads end on the doorbell (setReadsEndOnDoorbell), a ring of the device file's
    // doorbell also ends a wait for data in which no block or packet is in progress: the
    // driver completes the read as a pipe time-out, and readData returns address 0 and
    // length 0 with readEndedByDoorbell() true. A block in progress is always waited for.
    void readData(uint32_t* address, uint32_t* length, uint8_t* buffer, uint32_t maxBytes,
                  uint32_t timeoutMs, uint64_t startUs);
    void setReadsEndOnDoorbell(bool on) { readsEndOnDoorbell_ = on; }
    // Whether the last readData returned no block because the doorbell rang.
    bool readEndedByDoorbell() const { return readEndedByDoorbell_; }
    // The device file's doorbell: other threads ring it through the weak reference (while
    // the file is open); the device's own thread rings and clears it here.
    std::weak_ptr<UsbDeviceFile> deviceFile() const { return interface_.deviceFile(); }
    void ringDoorbell() { interface_.ringDoorbell(); }
    // IN bytes the device file holds that no read has taken yet (0 without a file).
    uint64_t inBytesWaiting() const;
    void clearDoorbell() { interface_.clearDoorbell(); }

    // Uploads an FPGA image. With retry 0 a missing success bit is accepted quietly when
    // startFlag is 1 and throws QXIOProgramFailedException otherwise; with retry set a
    // CRC error (INIT bit missing) resets and uploads again, at most kMaxProgramRetries
    // times.
    void program(const Bitstream& image, uint8_t startFlag, uint8_t retry);

    // The decoder's counters (statistics, tests).
    const StateEngineRD_USB& decoder() const { return decoder_; }

  private:
    enum WriteState : uint32_t { kWriteIdle = 0, kWritePayload = 1 };

    // Sends function `function` with `request` and returns the 8-byte answer; throws
    // QXIOInternalException with `failure` (default message when null) when byte 1 is set.
    std::vector<uint8_t> control(uint32_t function, const std::vector<uint8_t>& request,
                                 const char* failure);
    void writeBuffered(const uint8_t* data, uint32_t count);
    // Sends `count` bytes straight from `data` through a write buffer and collects the write.
    void sendDirect(const uint8_t* data, uint64_t count);
    // One upload: steps up to the final configuration status.
    ConfigStatus uploadOnce(const Bitstream& image, uint8_t startFlag);

    WriteBufferKT5& currentWriteBuffer() { return *interface_.writeBuffer(0); }
    WriteBufferKT5& inFlightWriteBuffer() { return *interface_.writeBuffer(1); }

    std::shared_ptr<DeviceID> identity_;
    Interface_USBUMDF interface_;
    uint64_t currentReadBuffer_ = 0;
    UsbDeviceInfo deviceInfo_;
    uint32_t writeState_ = kWriteIdle;
    uint64_t bytesWritten_ = 0;
    uint32_t announced_ = 0;
    uint32_t accepted_ = 0;
    StateEngineRD_USB decoder_;
    std::function<uint64_t()> timeOfDay_;
    bool readsEndOnDoorbell_ = false;
    bool readEndedByDoorbell_ = false;
};

}  // namespace trlab
