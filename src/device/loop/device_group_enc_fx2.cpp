/*
 * Keeps a map of USB device objects in step with the attached instruments. A scan first drops the
 * objects that only the map holds, which may raise toProgram_, then refreshes the device list and
 * creates objects for serial numbers not yet in the map, spending toProgram_ on the first of them.
 * One lock guards the map, the counter and the upload flag: the public methods take it, and
 * cleanupLocked relies on that.
 */
#include "device/loop/device_group_enc_fx2.h"

#include "foundations/qx_exception.h"

namespace trlab {
namespace {

constexpr std::uint16_t kUsbInterfaceMask = 1;
constexpr std::uint16_t kKT5DeviceTypeMask = 1;

DeviceList usbDeviceList() {
    DeviceList list;
    list.addDeviceList({std::make_shared<DeviceList_KT5USB>()});
    return list;
}

}  // namespace

DeviceGroupEncFX2::DeviceGroupEncFX2(exception::ExceptionCarrier& carrier,
                                     std::weak_ptr<DeviceDiscoveryRegistry> discovery,
                                     const FeatureInitMap& featureTable)
    : DeviceGroupEncFX2(carrier, std::move(discovery), featureTable, usbDeviceList()) {}

DeviceGroupEncFX2::DeviceGroupEncFX2(exception::ExceptionCarrier& carrier,
                                     std::weak_ptr<DeviceDiscoveryRegistry> discovery,
                                     const FeatureInitMap& featureTable, DeviceList deviceList)
    : carrier_(carrier),
      featureTable_(featureTable),
      deviceList_(std::move(deviceList)),
      discovery_(discovery.lock()) {
    // Locking the weak reference gave the group a shared one, so from here on it keeps the
    // registry alive.
    if (!discovery_) {
        QX_THROW(QXException("The discovery responder is gone."));
    }
}

DeviceGroupEncFX2::~DeviceGroupEncFX2() = default;

void DeviceGroupEncFX2::cleanup() {
    std::lock_guard<std::mutex> guard(lock_);
    cleanupLocked();
}

// The caller must hold lock_: std::mutex is not recursive, so scan calls this and not cleanup.
void DeviceGroupEncFX2::cleanupLocked() {
    std::map<std::uint32_t, std::shared_ptr<DeviceEncFX2>> kept;
    bool dropped = false;
    for (auto& [serial, device] : devices_) {
        // A count of 1 means the map's reference is the only one. The test comes before the copy
        // into kept, which itself raises the count.
        if (!device || device.use_count() != 1) {
            kept.emplace(serial, device);
            continue;
        }
        dropped = true;
        if (device->needsReprogramming()) {
            ++toProgram_;
        }
    }
    if (dropped) {
        // Dropping the last reference ends the object's thread and closes the device.
        devices_.swap(kept);
    }
}

void DeviceGroupEncFX2::scan(std::vector<std::shared_ptr<QXBase>>& newDevices) {
    std::lock_guard<std::mutex> guard(lock_);
    cleanupLocked();
    deviceList_.update(kUsbInterfaceMask, kKT5DeviceTypeMask);
    const std::vector<DeviceUID> uids = deviceList_.getDeviceUIDs();
    if (uids.empty() || uids.size() == devices_.size()) {
        return;
    }
    std::uint32_t created = 0;
    for (const DeviceUID& uid : uids) {
        const std::uint32_t serial = deviceList_.getSerialNumber(uid);
        if (devices_.count(serial) != 0) {
            continue;
        }
        std::shared_ptr<DeviceEncFX2> device;
        try {
            device = std::make_shared<DeviceEncFX2>(carrier_, deviceList_.getDeviceId(uid),
                                                    featureTable_);
        } catch (const QXIOException& failure) {
            // A device that cannot be opened is a device's error, not the scanning thread's:
            // the server root reports it and scans again.
            QX_THROW(QXDeviceException(failure.message()));
        }
        // With toProgram_ at 2 and three new devices, created runs 0, 1, 2: the first two are told
        // to upload always, the third only if progAlways_ is set.
        device->setProgAlways(progAlways_ || created < toProgram_);
        device->setDiscoveryResponder(discovery_);
        // The caller's copy is made before the map takes the pointer by move; while that copy
        // lives, the count stays above 1 and cleanup keeps the object.
        newDevices.push_back(device);
        devices_.emplace(serial, std::move(device));
        ++created;
    }
    // Clamped because the type is unsigned: 2 wanted and 1 created leaves 1, while 2 wanted and 3
    // created leaves 0 instead of wrapping.
    toProgram_ = created < toProgram_ ? toProgram_ - created : 0;
}

void DeviceGroupEncFX2::setProgAlways(bool progAlways) {
    std::lock_guard<std::mutex> guard(lock_);
    progAlways_ = progAlways;
    for (auto& [serial, device] : devices_) {
        if (device) {
            device->setProgAlways(progAlways);
        }
    }
}

std::vector<std::uint32_t> DeviceGroupEncFX2::serials() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::uint32_t> result;
    for (const auto& entry : devices_) {
        result.push_back(entry.first);
    }
    return result;
}

std::uint32_t DeviceGroupEncFX2::toProgram() {
    std::lock_guard<std::mutex> guard(lock_);
    return toProgram_;
}

}  // namespace trlab
