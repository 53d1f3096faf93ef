/*
 * Finds the attached instruments, opens one and carries its control requests. Enumeration walks a
 * snapshot of device paths that the constructor takes and getDeviceList renews, so openDevice
 * finds an instrument attached later only after getDeviceList has run. openDevice leaves the
 * transfer buffers without the new handle; attachBuffers must follow before they can use the file.
 * The control requests go through transferControl and share one completion object, so one must end
 * before the next begins. closeDevice destroys the write buffers, which only the constructor
 * creates.
 */
#include "usb/usb_interface.h"

#include <sstream>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "usb/usb_log.h"

namespace trlab {

namespace {

void logCancelError(UsbError e) {
    std::ostringstream text;
    text << "Error " << static_cast<int>(e) << " during read cancel.";
    usbLog(logging::error, text.str());
}

// Summed with the failed device scans: every scan meets it again, one a client asks for too.
void logEnumerationFailure(uint32_t index) {
    // The message counts from one: index 0 is reported as device 1.
    ProcessLogSummary().note(LogSummaryKind::DeviceScanFailed, LogSummary::kNoSession, 1,
                             "Could not enumerate a device " + std::to_string(index + 1) +
                                 " with correct GUID. This might be the result of a device "
                                 "disconnect or a device problem. Please report this problem if "
                                 "the issue persists.");
}

}  // namespace

HardwareDeviceInfo::HardwareDeviceInfo() {
    std::vector<std::string> names;
    if (UsbEnumerateDevices(names) != kUsbSuccess) {
        QX_THROW(QXIOInternalException());
    }
    paths_.reserve(names.size());
    for (const std::string& name : names) {
        paths_.push_back(toDevicePath(name));
    }
}

Interface_USBUMDF::Interface_USBUMDF() {
    for (auto& buffer : writeBuffers_) {
        buffer = std::make_unique<WriteBufferKT5>(kWriteBufferCapacity);
    }
    deviceInfo_ = std::make_unique<HardwareDeviceInfo>();
    for (auto& buffer : readBuffers_) {
        buffer.setCapacity(kReadBufferCapacity);
    }
}

Interface_USBUMDF::~Interface_USBUMDF() {
    closeDevice();
}

// The walks over the snapshot rely on kUsbErrorNoMoreItems as their end mark: with two paths,
// indexes 0 and 1 succeed and index 2 ends the walk.
UsbError Interface_USBUMDF::enumerateMember(uint32_t index, DevicePath& path) const {
    if (index >= deviceInfo_->paths().size()) {
        return kUsbErrorNoMoreItems;
    }
    path = deviceInfo_->paths()[index];
    return kUsbSuccess;
}

std::vector<DevicePath> Interface_USBUMDF::getDeviceList() {
    deviceInfo_ = std::make_unique<HardwareDeviceInfo>();
    std::vector<DevicePath> result;
    for (uint32_t i = 0;; ++i) {
        DevicePath path;
        const UsbError e = enumerateMember(i, path);
        if (e == kUsbSuccess) {
            result.push_back(std::move(path));
            continue;
        }
        if (e == kUsbErrorNoMoreItems) {
            return result;
        }
        if (e != kUsbSuccess) {
            logEnumerationFailure(i);
        }
        if (i + 1 >= kMaxEnumerationIndex) {
            QX_THROW(QXIOInternalException("Serious error during device enumeration."));
        }
    }
}

void Interface_USBUMDF::openDevice(const DevicePath& path) {
    for (uint32_t i = 0;; ++i) {
        DevicePath member;
        const UsbError e = enumerateMember(i, member);
        if (e == kUsbSuccess) {
            if (member != path) {
                continue;
            }
            UsbError openError = kUsbSuccess;
            // A matching path whose file cannot be opened does not end the search. Unless a later
            // member matches and opens, the walk reaches kUsbErrorNoMoreItems and the caller gets
            // the not-found exception.
            std::shared_ptr<UsbDeviceFile> file = UsbOpenDevice(fromDevicePath(member), openError);
            if (!file) {
                ProcessLogSummary().note(LogSummaryKind::DeviceScanFailed, LogSummary::kNoSession,
                                         1,
                                         "Invalid handle detected. Was the device disconnected?");
                continue;
            }
            // The handle must be stored before the two time-out requests, because transferControl
            // takes the file from it and throws when there is none.
            deviceHandle_ = std::make_shared<Handle_USBUMDF>(std::move(file));
            setReadPipeTimeout(timeouts_[1]);
            setWritePipeTimeout(timeouts_[2]);
            return;
        }
        if (e == kUsbErrorNoMoreItems) {
            QX_THROW(QXIOInternalException(
                "The specified device could not be found. Was it disconnected meanwhile?"));
        }
        logEnumerationFailure(i);
        if (i + 1 >= kMaxEnumerationIndex) {
            QX_THROW(QXIOInternalException("Serious error during device enumeration."));
        }
    }
}

void Interface_USBUMDF::attachBuffers() {
    for (auto& buffer : writeBuffers_) {
        if (buffer) {
            buffer->setDeviceHandle(deviceHandle_);
        }
    }
    for (auto& buffer : readBuffers_) {
        buffer.setDeviceHandle(deviceHandle_);
    }
}

void Interface_USBUMDF::closeDevice() {
    try {
        // Each read buffer cancels its transfer before it is emptied and loses the handle, since
        // the cancel may still need the open file.
        for (auto& buffer : readBuffers_) {
            buffer.cancelTransfer();
            buffer.consume();
            buffer.setDeviceHandle(nullptr);
        }
        for (auto& buffer : writeBuffers_) {
            buffer.reset();
        }
        cancelPendingIo();
    } catch (const QXIOException& e) {
        usbLog(logging::error,
               std::string("Caught an exception during cancelling all pending transfers. This "
                           "may result in resource leakage. ") +
                   e.what());
    }
    // Runs after a caught QXIOException too. Handle_USBUMDF closes the file once its last holder
    // lets go, and the buffers have normally given up their shares above.
    deviceHandle_.reset();
}

void Interface_USBUMDF::cancelPendingIo() {
    UsbDeviceFile* f = file();
    if (f == nullptr) {
        return;
    }
    // A refused cancel is logged and not thrown, so closeDevice can go on to drop the handle.
    const UsbError e = f->cancelIo();
    if (e != kUsbSuccess) {
        logCancelError(e);
    }
}

void Interface_USBUMDF::transferControl(uint32_t code, const std::vector<uint8_t>& request,
                                        std::vector<uint8_t>& answer) {
    UsbDeviceFile* f = file();
    if (f == nullptr) {
        QX_THROW(QXIOInternalException(static_cast<unsigned>(kUsbErrorInvalidHandle)));
    }
    uint32_t bytesReturned = 0;
    // Empty vectors are passed as null pointers with size zero. The size of the answer on entry is
    // the expected length: an 8-byte vector for which an immediate success returns 6 bytes ends in
    // QXIOSizeException.
    UsbError e = f->deviceIoControl(code, request.empty() ? nullptr : request.data(),
                                    request.size(), answer.empty() ? nullptr : answer.data(),
                                    answer.size(), &bytesReturned, ioctlEvent_);
    if (e == kUsbSuccess) {
        if (bytesReturned != answer.size()) {
            QX_THROW(QXIOSizeException("Register read with IOCTL returned not enough data."));
        }
        return;
    }
    if (e == kUsbErrorIoPending) {
        // The wait itself reports no outcome. getOverlappedResult supplies it, and its error
        // replaces the pending code so that the checks below act on the final result.
        usbWaitPending(ioctlEvent_, f, "IOCTL");
        e = f->getOverlappedResult(ioctlEvent_, &bytesReturned, true);
        if (e == kUsbSuccess) {
            return;
        }
    }
    // A time-out gets its own exception type, so callers can tell it from the other driver errors,
    // which leave as QXIOInternalException with the error code.
    if (e == kUsbErrorSemTimeout) {
        QX_THROW(QXIOTimeoutException(static_cast<unsigned>(e)));
    }
    QX_THROW(QXIOInternalException(static_cast<unsigned>(e)));
}

std::weak_ptr<UsbDeviceFile> Interface_USBUMDF::deviceFile() const {
    // Without an open device the caller gets an empty reference, whose lock() yields null.
    return deviceHandle_ ? deviceHandle_->weak() : std::weak_ptr<UsbDeviceFile>();
}

void Interface_USBUMDF::ringDoorbell() {
    if (UsbDeviceFile* f = file()) {
        f->ringDoorbell();
    }
}

void Interface_USBUMDF::armDoorbell(bool armed) {
    if (UsbDeviceFile* f = file()) {
        f->armDoorbell(armed);
    }
}

void Interface_USBUMDF::clearDoorbell() {
    if (UsbDeviceFile* f = file()) {
        f->clearDoorbell();
    }
}

uint64_t Interface_USBUMDF::doorbellReads() const {
    const UsbDeviceFile* f = file();
    return f != nullptr ? f->doorbellReads() : 0;
}

std::vector<uint8_t> Interface_USBUMDF::pipeTimeoutRequest(uint32_t ms) {
    // For 2000 ms this gives 20,000,000 units, or 0x01312D00, sent as the bytes 00 2D 31 01. The
    // product fits 32 bits up to 429,496 ms and wraps beyond that.
    const uint32_t units = ms * 10000u;
    return {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
            static_cast<uint8_t>(units >> 16), static_cast<uint8_t>(units >> 24)};
}

void Interface_USBUMDF::setReadPipeTimeout(uint32_t ms) {
    std::vector<uint8_t> answer(kAnswerSize, 0);
    transferIOCTL(IOCTL<usbControlCode(0x809)>(pipeTimeoutRequest(ms)), answer);
}

void Interface_USBUMDF::setWritePipeTimeout(uint32_t ms) {
    std::vector<uint8_t> answer(kAnswerSize, 0);
    transferIOCTL(IOCTL<usbControlCode(0x80A)>(pipeTimeoutRequest(ms)), answer);
}

}  // namespace trlab
