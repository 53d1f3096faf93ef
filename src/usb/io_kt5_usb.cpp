/*
 * Drives one USB instrument through a device file, a pair of read buffers and a pair of write
 * buffers. Construction opens the device, empties stale input and uploads a zero image; control
 * requests for registers, status and resets share one helper that checks the answer. Outgoing
 * blocks and read requests collect in the current write buffer and leave when it fills or flush()
 * is called, so a request that must go out at once needs a flush. Incoming buffers pass through
 * the packet decoder, and readData() joins its packets into one block. The write state ties a
 * block's header to its payload, and the current read buffer index says whose bytes are decoded
 * next.
 */
#include "usb/io_kt5_usb.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iomanip>
#include <sstream>

#include "foundations/qx_exception.h"
#include "platform/little_endian.h"
#include "usb/usb_log.h"

namespace trlab {

namespace {

constexpr uint32_t kSyncWord = 0x00005A47;
constexpr uint64_t kWriteCapacity = Interface_USBUMDF::kWriteBufferCapacity;
constexpr uint32_t kDrainReadSize = 512;
constexpr uint32_t kZeroFillChunk = 1024;
constexpr size_t kZeroImageSize = 4096;

// Stores the low byte first whatever the host's byte order; the sync word 0x5A47 becomes 47 5A 00
// 00.
void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Counts from midnight UTC and falls back to 0 there, so differences have to go through
// elapsedUs().
uint64_t systemTimeOfDayUs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return static_cast<uint64_t>(us) % IOKT5_USB::kMicrosecondsPerDay;
}

}  // namespace

// An expired identity makes the shared pointer's construction throw std::bad_weak_ptr before the
// body runs. If a later step throws, this class's destructor does not run and cleanup rests with
// the members' own destructors.
IOKT5_USB::IOKT5_USB(std::weak_ptr<DeviceID> identity)
    : identity_(identity), timeOfDay_(&systemTimeOfDayUs) {
    decoder_.setFirstPacket();
    auto usbIdentity = std::dynamic_pointer_cast<DeviceID_KT5USB>(identity_);
    if (!usbIdentity) {
        QX_THROW(QXIOInternalException("The device identity is not a USB identity."));
    }
    // The control requests and the drains below use the opened device and its buffers, so these
    // two calls come first.
    interface_.openDevice(usbIdentity->getDevicePath());
    interface_.attachBuffers();

    vendorReset(1);
    deviceInfo_ = getDeviceInfo();
    // The drains and the dummy read run between lockIn(1) and lockIn(0). The second drain removes
    // input that is waiting after the dummy read.
    lockIn(1);
    drainReadPipe();
    dummyRead();
    drainReadPipe();
    lockIn(0);
    vendorReset(0);

    // With start flag 1 and no retry, program() returns even when the device does not report
    // success, so this upload does not need a working image. A failing status request still
    // throws.
    const Bitstream zeroImage(true, 0, std::vector<uint8_t>(kZeroImageSize, 0));
    program(zeroImage, 1, 0);
}

IOKT5_USB::~IOKT5_USB() {
    interface_.closeDevice();
}

// The weak pointer is locked for the length of the call; once the device file is gone the answer
// is 0, not an error.
uint64_t IOKT5_USB::inBytesWaiting() const {
    const std::shared_ptr<UsbDeviceFile> file = interface_.deviceFile().lock();
    return file ? file->inBytesWaiting() : 0;
}

uint64_t IOKT5_USB::getTimeOfDayUs() const {
    return timeOfDay_();
}

// Adding a day before subtracting keeps the unsigned result from going below zero across midnight.
// With a start at 86,399,000,000 and now at 1,000,000 the result is 2,000,000, two seconds. Spans
// of a day or more come out modulo one day.
uint64_t IOKT5_USB::elapsedUs(uint64_t nowUs, uint64_t startUs) {
    return (nowUs % kMicrosecondsPerDay + kMicrosecondsPerDay - startUs % kMicrosecondsPerDay) %
           kMicrosecondsPerDay;
}

// The next packet's counter is taken as the new reference, so a known gap is not reported as a
// counter out of step.
void IOKT5_USB::resyncPacketCount() {
    usbLog(logging::debug, "Synchronized package count again.");
    decoder_.setFirstPacket();
}

// Byte 1 of the answer is the result code and anything but 0 throws, so callers can read their
// values from byte 2 on without checking. A null failure text gives an exception without a
// message.
std::vector<uint8_t> IOKT5_USB::control(uint32_t function, const std::vector<uint8_t>& request,
                                        const char* failure) {
    std::vector<uint8_t> answer(Interface_USBUMDF::kAnswerSize, 0);
    interface_.transferControl(usbControlCode(function), request, answer);
    if (answer[1] != 0) {
        if (failure == nullptr) {
            QX_THROW(QXIOInternalException());
        }
        QX_THROW(QXIOInternalException(failure));
    }
    return answer;
}

// The value arrives high byte first, unlike the register contents: bytes 00 00 01 02 give 258.
uint32_t IOKT5_USB::getQXValue(uint32_t index) {
    const auto a = control(0x800, {static_cast<uint8_t>(index)}, nullptr);
    return (static_cast<uint32_t>(a[2]) << 24) | (static_cast<uint32_t>(a[3]) << 16) |
           (static_cast<uint32_t>(a[4]) << 8) | a[5];
}

Version IOKT5_USB::getVersions() {
    const auto a = control(0x801, {}, "The IOCTL for getting the version data failed.");
    return Version{a[2], a[3], a[4], a[5], (static_cast<uint32_t>(a[6]) << 8) | a[7]};
}

void IOKT5_USB::reset(uint8_t value) {
    control(0x802, {value}, "The IOCTL reset failed.");
}

// The length travels as three bytes, low byte first, so 4096 goes out as 00 10 00. It must stay
// below 2^24 to arrive whole.
void IOKT5_USB::startProgram(uint64_t length, uint8_t flag) {
    control(0x803,
            {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length >> 16), flag},
            nullptr);
}

ConfigStatus IOKT5_USB::getConfigStatus() {
    const auto a = control(0x804, {}, nullptr);
    ConfigStatus status;
    // Low byte first, so at most 65535 bytes can be reported at a time; uploadOnce() asks again
    // after each zero fill.
    status.pendingBytes = a[3] | (static_cast<uint32_t>(a[4]) << 8);
    status.picFlags = a[2];
    status.configFlags = a[7];
    return status;
}

DeviceStats IOKT5_USB::getStats(uint8_t index) {
    const auto a = control(0x805, {static_cast<uint8_t>(index & 0x7F)},
                           "The IOCTL for getting the device statistic failed.");
    DeviceStats stats;
    stats.raw = a[2];
    // The count sits in bits 6 to 4, so it ranges from 0 to 7; a raw byte of 0x35 gives 3.
    stats.count = static_cast<uint8_t>((a[2] >> 4) & 7);
    stats.value = static_cast<uint16_t>((a[3] << 8) | a[4]);
    return stats;
}

void IOKT5_USB::dummyRead() {
    control(0x806, {}, nullptr);
}

void IOKT5_USB::lockIn(uint8_t value) {
    control(0x807, {value}, nullptr);
}

// The caller sets the number of bytes by sizing the vector; an empty one sends no request. One
// request returns at most 4 bytes, found from answer byte 4 on, so 8 bytes from register 32 take
// requests at 32 and 36. If a later request throws, the earlier bytes are already stored.
void IOKT5_USB::readRegister(uint8_t reg, std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(4, bytes.size() - done));
        const auto a =
            control(0x808, {chunk, reg}, "The IOCTL for reading device registers failed.");
        std::copy(a.begin() + 4, a.begin() + 4 + chunk, bytes.begin() + done);
        done += chunk;
        reg = static_cast<uint8_t>(reg + chunk);
    }
}

// Registers are addressed in bytes, so the register number advances by twice the word count. Three
// words from register 10 take 4 bytes at 10 and then 2 bytes at 14.
void IOKT5_USB::readRegister(uint8_t reg, std::vector<uint16_t>& words) {
    size_t done = 0;
    while (done < words.size()) {
        const size_t chunk = std::min<size_t>(2, words.size() - done);
        const uint8_t byteCount = static_cast<uint8_t>(2 * chunk);
        const auto a =
            control(0x808, {byteCount, reg}, "The IOCTL for reading device registers failed.");
        for (size_t i = 0; i < chunk; ++i) {
            words[done + i] = readLE<uint16_t>(a.data() + 4 + 2 * i);
        }
        done += chunk;
        reg = static_cast<uint8_t>(reg + byteCount);
    }
}

void IOKT5_USB::vendorReset(uint8_t value) {
    control(0x80C, {value}, nullptr);
}

void IOKT5_USB::clearPipe(uint8_t pipe) {
    control(0x80D, {pipe}, "The IOCTL for clearing the USB bulk pipes failed.");
}

UsbDeviceInfo IOKT5_USB::getDeviceInfo() {
    const Version version = getVersions();
    std::vector<uint8_t> reg32(8);
    readRegister(32, reg32);
    std::vector<uint8_t> reg40(4);
    readRegister(40, reg40);
    UsbDeviceInfo info;
    // One read covers both numbers: registers 32 to 35 hold the serial number and 36 to 39 the
    // part number.
    info.partNumber = readLE<uint32_t>(reg32.data() + 4);
    info.serialNumber = readLE<uint32_t>(reg32.data());
    info.version = {static_cast<uint8_t>(version.firmwareMajor),
                    static_cast<uint8_t>(version.firmwareMinor),
                    static_cast<uint8_t>(version.byte2), static_cast<uint8_t>(version.byte3)};
    std::copy(reg40.begin(), reg40.end(), info.register40.begin());
    return info;
}

// The device's count limits the drain to 7 reads of up to 512 bytes. A time-out means nothing more
// is coming and ends the drain quietly; what arrived before it is dropped too.
void IOKT5_USB::drainReadPipe() {
    const DeviceStats stats = getStats(6);
    ReadBufferKT5& buffer = interface_.readBuffer(currentReadBuffer_);
    try {
        for (uint8_t i = 0; i < stats.count; ++i) {
            if (!buffer.readAsync(kDrainReadSize)) {
                buffer.waitAsync();
            }
            // The drained bytes are stale: nobody is to decode them.
            buffer.consume();
        }
    } catch (const QXIOTimeoutException&) {
        buffer.consume();
    }
}

// ---------------------------------------------------------------------------------------------
// OUT stream

void IOKT5_USB::queueWriteBegin(uint32_t address, uint32_t length) {
    if (writeState_ != kWriteIdle) {
        QX_THROW(QXIOInternalException("Wrong state of WR state engine during write begin."));
    }
    announced_ = length;
    accepted_ = 0;
    uint8_t header[12];
    putLe32(header, kSyncWord);
    // Bit 0 marks a write and bit 1 is kept clear, so 16 payload bytes give the length word 17.
    // queueRequestData() leaves both bits clear, which is how the two kinds of header differ.
    putLe32(header + 4, (length & ~2u) | 1u);
    putLe32(header + 8, address & ~3u);
    writeBuffered(header, sizeof header);
    // Set only after the header is buffered, so a throwing writeBuffered() leaves the state idle.
    // queueWriteData() returns it to idle once the announced bytes are in; for length 0 its first
    // call does so.
    writeState_ = kWritePayload;
}

void IOKT5_USB::queueWriteData(const uint8_t* data, uint32_t count) {
    if (data == nullptr) {
        QX_THROW(QXIOInternalException("Detected a NULL pointer during WR."));
    }
    if (writeState_ != kWritePayload) {
        QX_THROW(QXIOInternalException("Wrong state of WR state engine during queing write data."));
    }
    // Bytes beyond the announced length are ignored: with 16 announced and 12 accepted, a call
    // with 8 takes 4.
    const uint32_t k = std::min(count, announced_ - accepted_);
    try {
        writeBuffered(data, k);
    } catch (const QXIOTimeoutException&) {
        // A time-out is not passed on to the caller. The bytes count as accepted and the block
        // ends here, so another queueWriteData() needs a new queueWriteBegin() first.
        accepted_ += k;
        writeState_ = kWriteIdle;
        return;
    }
    accepted_ += k;
    if (accepted_ == announced_) {
        writeState_ = kWriteIdle;
    }
}

// A request is a header without payload, so the state stays idle. It is refused inside an open
// block, where its 12 bytes would be mixed into the payload.
void IOKT5_USB::queueRequestData(uint32_t address, uint32_t length) {
    if (writeState_ != kWriteIdle) {
        QX_THROW(
            QXIOInternalException("Wrong state of WR state engine during queing data request."));
    }
    announced_ = 0;
    accepted_ = 0;
    uint8_t request[12];
    putLe32(request, kSyncWord);
    putLe32(request + 4, length & ~3u);
    putLe32(request + 8, address & ~3u);
    writeBuffered(request, sizeof request);
}

// Tops up a started buffer, sends whole multiples of the capacity C straight from the caller's
// memory and buffers the rest. With C-10 bytes waiting, a write of 2C+30 copies 10 and flushes,
// sends 2C directly and keeps 20.
void IOKT5_USB::writeBuffered(const uint8_t* data, uint32_t count) {
    std::vector<uint8_t>& current = currentWriteBuffer().data();
    // The minimum keeps the unsigned subtraction from wrapping if the buffer ever holds more than
    // the capacity.
    const uint64_t free = kWriteCapacity - std::min<uint64_t>(current.size(), kWriteCapacity);
    uint64_t copied = 0;
    if (current.empty()) {
        // Data that would fill an empty buffer is not copied here; it is left to the steps below.
        if (count < free) {
            current.insert(current.end(), data, data + count);
            copied = count;
        }
    } else {
        copied = std::min<uint64_t>(count, free);
        current.insert(current.end(), data, data + copied);
    }
    if (currentWriteBuffer().data().size() >= kWriteCapacity) {
        flush();
    }
    uint64_t remaining = count - copied;
    // Reached with bytes left only if the buffer was empty or has just been flushed, so direct
    // data cannot overtake older bytes. A rest of exactly one capacity is buffered and goes out
    // with the next write or flush.
    while (remaining > kWriteCapacity) {
        const uint64_t k = (remaining / kWriteCapacity) * kWriteCapacity;
        sendDirect(data + copied, k);
        bytesWritten_ += k;
        copied += k;
        remaining = count - copied;
    }
    if (remaining > 0) {
        std::vector<uint8_t>& now = currentWriteBuffer().data();
        now.insert(now.end(), data + copied, data + count);
    }
}

void IOKT5_USB::sendDirect(const uint8_t* data, uint64_t count) {
    // The previous transfer must end before the swap, because its buffer becomes the one that is
    // filled next.
    inFlightWriteBuffer().waitAsync();
    interface_.swapWriteBuffers();
    WriteBufferKT5& sender = inFlightWriteBuffer();
    if (!sender.writeAsync(data, count)) {
        sender.waitAsync();
    }
}

void IOKT5_USB::flush() {
    if (currentWriteBuffer().data().empty()) {
        return;
    }
    // Same order as in sendDirect(): wait, swap, then send the buffer that was being filled.
    inFlightWriteBuffer().waitAsync();
    interface_.swapWriteBuffers();
    WriteBufferKT5& sender = inFlightWriteBuffer();
    if (!sender.writeAsync()) {
        sender.waitAsync();
    }
}

// ---------------------------------------------------------------------------------------------
// IN stream

void IOKT5_USB::readData(uint32_t* address, uint32_t* length, uint8_t* buffer, uint32_t maxBytes,
                         uint32_t timeoutMs, uint64_t startUs) {
    const uint64_t timeoutUs = static_cast<uint32_t>(timeoutMs * 1000u);
    // The two read buffers take turns, so both must get the new time-out along with the pipe.
    if (timeoutMs != interface_.readPipeTimeout()) {
        interface_.setReadPipeTimeoutValue(timeoutMs);
        interface_.setReadPipeTimeout(timeoutMs);
        interface_.readBuffer(0).setTimeoutMs(timeoutMs);
        interface_.readBuffer(1).setTimeoutMs(timeoutMs);
    }
    auto deliver = [&](uint32_t blockAddress, uint32_t total) {
        if (address != nullptr) {
            *address = blockAddress;
        }
        if (length != nullptr) {
            *length = total;
        }
    };

    readEndedByDoorbell_ = false;
    uint32_t total = 0;
    uint32_t blockAddress = 0;
    // A count that differs from the mark means a packet finished that has not been added to the
    // block yet.
    uint64_t mark = decoder_.packetsCompleted();
    bool doorbellEnded = false;
    for (;;) {
        // a. A packet completed cleanly since the mark.
        if (decoder_.packetsCompleted() != mark &&
            decoder_.state() == StateEngineRD_USB::kSyncSearch) {
            const uint32_t lengthWord = decoder_.lengthWord();
            // The first counted packet supplies the block's address. With bit 1 set on it, neither
            // address nor length is taken and total stays 0, so the next packet's data starts at
            // the beginning of the destination again.
            if (total == 0) {
                if ((lengthWord & 2u) == 0) {
                    blockAddress = decoder_.address();
                    total += lengthWord & ~3u;
                }
            } else {
                total += lengthWord & ~3u;
            }
            // Bit 0 announces another packet of the same block. Length words 0x401 and 0x200 add
            // up to 1024 + 512 = 1536 bytes. Moving the mark keeps this packet from being counted
            // twice.
            if ((lengthWord & 1u) != 0) {
                mark = decoder_.packetsCompleted();
                continue;
            }
            deliver(blockAddress, total);
            return;
        }

        // b. Decode more input; one read always stays in flight on the other buffer.
        std::exception_ptr timeout;
        if (interface_.readBuffer(currentReadBuffer_).empty()) {
            const uint64_t other = 1 - currentReadBuffer_;
            // Everything received so far is decoded: the doorbell may end this wait only
            // when no block or packet is in progress.
            const bool armed = readsEndOnDoorbell_ && total == 0 &&
                               decoder_.state() == StateEngineRD_USB::kSyncSearch;
            // The count is taken before arming, so a read ended at any moment after that shows up
            // in the comparison below.
            const uint64_t doorbellReads = armed ? interface_.doorbellReads() : 0;
            if (armed) {
                interface_.armDoorbell(true);
            }
            try {
                interface_.readBuffer(other).waitAsync();
            } catch (const QXIOTimeoutException&) {
                timeout = std::current_exception();  // the bytes that arrived are kept
            } catch (...) {
                if (armed) {
                    interface_.armDoorbell(false);
                }
                throw;
            }
            doorbellEnded = false;
            if (armed) {
                interface_.armDoorbell(false);
                doorbellEnded = interface_.doorbellReads() != doorbellReads;
            }
            // The emptied buffer is handed to a new read before the other one is decoded, so input
            // keeps flowing meanwhile. A time-out here is held back until the bytes already
            // received are decoded.
            try {
                interface_.readBuffer(currentReadBuffer_)
                    .readAsync(Interface_USBUMDF::kReadBufferCapacity);
            } catch (const QXIOTimeoutException&) {
                timeout = std::current_exception();
            }
            currentReadBuffer_ = other;
        }
        // Passing total as the offset puts each packet behind the previous ones; it changes only
        // between packets, as the decoder requires. Bytes after a completed packet stay in the
        // buffer for the next round or the next call.
        decoder_.process(interface_.readBuffer(currentReadBuffer_), buffer, maxBytes, total);

        // c. Nothing complete yet.
        if (decoder_.packetsCompleted() != mark) {
            continue;
        }
        const bool inProgress = total != 0 || decoder_.state() != StateEngineRD_USB::kSyncSearch;
        if (timeout) {
            // A read time-out means "no data now" - unless a block is half received, which
            // cannot be resumed by a later call.
            if (!inProgress) {
                // Lets the caller tell a wait cut short by the doorbell from a plain time-out,
                // since both deliver length 0.
                readEndedByDoorbell_ = doorbellEnded;
                deliver(0, 0);
                return;
            }
            std::rethrow_exception(timeout);
        }
        // A block in progress is read to its end regardless of the deadline, and a time-out of 0
        // sets no deadline here.
        if (inProgress || timeoutMs == 0) {
            continue;
        }
        // Needed when reads succeed but bring no packet, for example only zero padding; no pipe
        // time-out would end the loop then. startUs must come from getTimeOfDayUs().
        if (elapsedUs(getTimeOfDayUs(), startUs) >= timeoutUs) {
            deliver(0, 0);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// FPGA upload

ConfigStatus IOKT5_USB::uploadOnce(const Bitstream& image, uint8_t startFlag) {
    // After the wait and the swap, the current buffer is one whose transfer has ended, so it can
    // carry the image. startProgram() goes first because it announces the length of the bytes that
    // follow.
    inFlightWriteBuffer().waitAsync();
    interface_.swapWriteBuffers();
    startProgram(image.image().size(), startFlag);
    WriteBufferKT5& sender = currentWriteBuffer();
    if (!sender.writeAsync(image.image().data(), image.image().size())) {
        sender.waitAsync();
    }
    const std::vector<uint8_t> zeros(kZeroFillChunk, 0);
    ConfigStatus status;
    // The device is polled until it clears its busy flag. While it still expects bytes it is fed
    // zeros, at most 1024 per round: 2500 pending bytes get 1024 before the status is asked again.
    do {
        try {
            status = getConfigStatus();
        } catch (const QXIOException&) {
            usbLog(logging::error, "getConfigStatus after programming failed.");
            // A failing status request is turned into the same exception as a failed upload, so
            // callers handle one type for both.
            QX_THROW(QXIOProgramFailedException());
        }
        if (status.pendingBytes != 0) {
            const uint32_t n = std::min(status.pendingBytes, kZeroFillChunk);
            if (!sender.writeAsync(zeros.data(), n)) {
                sender.waitAsync();
            }
        }
    } while ((status.configFlags & ConfigStatus::kConfigBusy) != 0);
    return status;
}

// A non-zero retry only permits repeats; its size does not matter. Without it, a failed upload
// throws, or returns silently when the start flag is 1.
void IOKT5_USB::program(const Bitstream& image, uint8_t startFlag, uint8_t retry) {
    int crcRetries = 0;
    for (;;) {
        const ConfigStatus status = uploadOnce(image, startFlag);
        if ((status.picFlags & ConfigStatus::kPicUploadSucceeded) != 0) {
            return;
        }
        if (retry == 0) {
            if (startFlag == 1) {
                return;
            }
            QX_THROW(QXIOProgramFailedException());
        }
        // Clearing retry makes the next upload the last one: if it fails too, the branch above
        // ends the loop.
        if ((status.picFlags & ConfigStatus::kPicInit) != 0) {
            // The image went in without a CRC error but did not start: one more plain try.
            retry = 0;
            continue;
        }
        // Counts only repeats after CRC errors, so these allow the first upload plus
        // kMaxProgramRetries more.
        if (crcRetries >= kMaxProgramRetries) {
            QX_THROW(QXIOProgramFailedException());
        }
        ++crcRetries;
        std::ostringstream line;
        line << "Detected a missing CONFIG_STATUS_BIT_INIT which indicates a CRC error during "
                "programming (PIC flags 0x"
             << std::hex << std::setw(2) << std::setfill('0') << status.picFlags
             << "). Will retry calibration.";
        usbLog(logging::error, line.str());
        // The device is reset before the image is sent again from its first byte.
        reset(1);
    }
}

}  // namespace trlab
