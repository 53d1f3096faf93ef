/*
 * Turns a USB device path into the UID that keys an instrument, and lets the identity built from
 * it create the I/O object. Driver names are widened to 16-bit paths and narrowed back, and the
 * path alone is hashed, so the same path gives the same UID at every scan.
 */
#include "usb/device_id.h"

#include "usb/io_kt5_usb.h"
#include "usb/usb_log.h"

namespace trlab {

std::string DeviceUID::toString() const {
    return "i" + std::to_string(interfaceMask) + ".d" + std::to_string(deviceTypeMask) + ".p" +
           std::to_string(id);
}

uint32_t devicePathId(const DevicePath& path) {
    uint64_t seed = 0;
    for (char16_t c : path) {
        seed ^= static_cast<uint64_t>(c) + 0x9E3779B9ULL + (seed << 6) + (seed >> 2);
    }
    return static_cast<uint32_t>(seed);
}

DeviceUID usbDeviceUid(const DevicePath& path) {
    return DeviceUID{1, 1, devicePathId(path)};
}

DevicePath toDevicePath(const std::string& name) {
    DevicePath path;
    path.reserve(name.size());
    for (char c : name) {
        // Without the unsigned step a byte such as 0xE9 could widen to 0xFFE9, which
        // fromDevicePath would turn into '/'.
        path.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return path;
}

std::string fromDevicePath(const DevicePath& path) {
    std::string name;
    name.reserve(path.size());
    for (char16_t c : path) {
        // Paths made by toDevicePath hold bytes only; anything wider cannot name a device
        // file and is kept as a byte that no device name contains.
        name.push_back(c <= 0xFF ? static_cast<char>(c) : '/');
    }
    return name;
}

DeviceID::~DeviceID() = default;

// The base class is initialised first, so the UID is computed before path is moved from.
DeviceID_KT5USB::DeviceID_KT5USB(DevicePath path)
    : DeviceID(usbDeviceUid(path)), path_(std::move(path)) {}

std::shared_ptr<IODeviceBase> DeviceID_KT5USB::createIO() {
    return std::make_shared<IOKT5_USB>(std::weak_ptr<DeviceID>(shared_from_this()));
}

void DeviceID_KT5USB::logInfo() const {
    usbLog(logging::debug, "Device P/N " + std::to_string(info_.partNumber) + ", S/N " +
                               std::to_string(info_.serialNumber));
}

}  // namespace trlab
