// Device identities: the UID that keys a detected instrument, the identity object that names
// it for as long as it stays attached, and its USB form with the device path and the data
// read from the instrument when it was probed.
//
// Ownership: identities are always held by shared_ptr (device lists and device objects share
// them). Thread-safety: an identity is filled by the device list's scan before it is handed
// out; afterwards it is only read, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb/usb_records.h"

namespace trlab {

class IODeviceBase;

struct DeviceUID {
    uint16_t interfaceMask = 0;
    uint16_t deviceTypeMask = 0;
    uint32_t id = 0;

    auto operator<=>(const DeviceUID&) const = default;
    bool operator==(const DeviceUID&) const = default;

    // "i<interface>.d<type>.p<id>", all decimal, e.g. "i1.d1.p42".
    std::string toString() const;
};

// Device paths are kept as 16-bit code units, as the driver's interface publishes them.
using DevicePath = std::u16string;

// The id of a USB device: the low 32 bits of a 64-bit hash over the path's code units
// (seed ^= c + 0x9E3779B9 + (seed << 6) + (seed >> 2)).
uint32_t devicePathId(const DevicePath& path);
// The UID of a USB instrument at `path`: {1, 1, devicePathId(path)}.
DeviceUID usbDeviceUid(const DevicePath& path);

// Conversions between the driver layer's byte-string names and device paths: each byte is one
// code unit, so every name round-trips unchanged.
DevicePath toDevicePath(const std::string& name);
std::string fromDevicePath(const DevicePath& path);

class DeviceID : public std::enable_shared_from_this<DeviceID> {
  public:
    explicit DeviceID(const DeviceUID& uid) : uid_(uid) {}
    virtual ~DeviceID();
    DeviceID(const DeviceID&) = delete;
    DeviceID& operator=(const DeviceID&) = delete;

    // Creates the I/O object of this device (opens and initialises it).
    virtual std::shared_ptr<IODeviceBase> createIO() = 0;
    virtual void logInfo() const = 0;
    virtual uint32_t getSerialNumber() const { return serialNumber_; }

    const DeviceUID& uid() const { return uid_; }
    bool valid() const { return valid_ != 0; }

  private:
    DeviceUID uid_;
    uint8_t valid_ = 1;
    // Serial number of identities of transports that know it before opening; 0 for USB.
    uint32_t serialNumber_ = 0;
};

class DeviceID_KT5USB : public DeviceID {
  public:
    explicit DeviceID_KT5USB(DevicePath path);

    // Creates an IOKT5_USB for this identity; the identity must be held by a shared_ptr
    // (std::bad_weak_ptr otherwise).
    std::shared_ptr<IODeviceBase> createIO() override;
    // "Device P/N <partNumber>, S/N <serialNumber>" (debug).
    void logInfo() const override;
    uint32_t getSerialNumber() const override { return info_.serialNumber; }

    DevicePath getDevicePath() const { return path_; }
    const UsbDeviceInfo& deviceInfo() const { return info_; }
    // Filled by the device list's probe, before the identity is handed out.
    void setDeviceInfo(const UsbDeviceInfo& info) { info_ = info; }

  private:
    DevicePath path_;
    UsbDeviceInfo info_;
};

}  // namespace trlab
