/*
 * Keeps track of which instruments are attached and finds the list that holds a given UID. A scan
 * starts in DeviceListImpl::update, which passes it to the lists whose masks match; the USB list
 * then builds a new identity map, probes devices that are new or that nobody else holds, and swaps
 * the map in at the end. A probe opens the device, reads its version and registers by control
 * requests and stores them in the identity. Lookups see only the result of the last update, so one
 * has to run before them.
 */
#include "usb/device_list.h"

#include <algorithm>
#include <string>

#include "foundations/qx_exception.h"
#include "platform/little_endian.h"
#include "usb/usb_interface.h"
#include "usb/usb_log.h"

namespace trlab {

DeviceListBase::~DeviceListBase() = default;

std::shared_ptr<DeviceID> DeviceListBase::getDeviceId(const DeviceUID& uid) const {
    auto it = identities_.find(uid);
    if (it == identities_.end()) {
        QX_THROW(QXIOException("Device UID not known."));
    }
    return it->second;
}

std::vector<DeviceUID> DeviceListBase::getDeviceUIDs() const {
    std::vector<DeviceUID> uids;
    uids.reserve(identities_.size());
    for (const auto& entry : identities_) {
        uids.push_back(entry.first);
    }
    return uids;
}

// ---------------------------------------------------------------------------------------------

DeviceList_KT5USB::DeviceList_KT5USB()
    : DeviceListBase(1, 1), interface_(std::make_shared<Interface_USBUMDF>()) {}

DeviceList_KT5USB::~DeviceList_KT5USB() = default;

// Byte 1 of the answer is a status, zero for success. The last version field comes high byte
// first, so 0x01 and 0x2C in bytes 6 and 7 give 300.
Version DeviceList_KT5USB::getVersions() {
    std::vector<uint8_t> answer(Interface_USBUMDF::kAnswerSize, 0);
    interface_->transferIOCTL(IOCTL<usbControlCode(0x801)>({}), answer);
    if (answer[1] != 0) {
        QX_THROW(QXIOInternalException("The IOCTL for reading the version failed."));
    }
    return Version{answer[2], answer[3], answer[4], answer[5],
                   (static_cast<uint32_t>(answer[6]) << 8) | answer[7]};
}

// The size of bytes sets how much is read. Each request fetches at most 4 bytes, which the answer
// carries from index 4 on; 8 bytes from register 32 become one request at 32 and one at 36.
void DeviceList_KT5USB::readRegister(uint8_t reg, std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(4, bytes.size() - done));
        std::vector<uint8_t> answer(Interface_USBUMDF::kAnswerSize, 0);
        interface_->transferIOCTL(IOCTL<usbControlCode(0x808)>({chunk, reg}), answer);
        if (answer[1] != 0) {
            QX_THROW(QXIOInternalException("The IOCTL for reading device registers failed."));
        }
        std::copy(answer.begin() + 4, answer.begin() + 4 + chunk, bytes.begin() + done);
        done += chunk;
        reg = static_cast<uint8_t>(reg + chunk);
    }
}

bool DeviceList_KT5USB::probe(DeviceID_KT5USB& identity, ProbeKind kind) {
    // Saved so that the shorter probe time-out can be undone at the end, after success and after a
    // caught failure alike.
    const uint32_t savedTimeout = interface_->generalTimeout();
    interface_->setGeneralTimeout(kProbeTimeoutMs);
    bool ok = false;
    try {
        interface_->openDevice(identity.getDevicePath());
        try {
            const Version version = getVersions();
            std::vector<uint8_t> reg32(8);
            readRegister(32, reg32);
            std::vector<uint8_t> reg40(4);
            readRegister(40, reg40);
            UsbDeviceInfo info;
            // Registers 32 to 35 hold the serial number and 36 to 39 the part number, both low
            // byte first.
            info.partNumber = readLE<uint32_t>(reg32.data() + 4);
            info.serialNumber = readLE<uint32_t>(reg32.data());
            info.version = {static_cast<uint8_t>(version.firmwareMajor),
                            static_cast<uint8_t>(version.firmwareMinor),
                            static_cast<uint8_t>(version.byte2),
                            static_cast<uint8_t>(version.byte3)};
            std::copy(reg40.begin(), reg40.end(), info.register40.begin());
            // Reached only when every read succeeded, so a failed probe leaves the identity's data
            // as it was.
            identity.setDeviceInfo(info);
            ok = true;
        } catch (const QXIOException& e) {
            // Tested before the increment, so counts 0, 256 and 512 are logged. One counter serves
            // all devices and both handlers.
            if (errorCount_ % kErrorLogInterval == 0) {
                const char* wording =
                    kind == ProbeKind::kNewDevice
                        ? "Please disconnect the USB cable or powercycle the device "
                        : "It will be restarted during the next update if possible ";
                usbLog(logging::error,
                       std::string("Could not access control pipe of the device. The device will "
                                   "be disabled. ") +
                           wording + "(Error repetition " + std::to_string(errorCount_) + "). " +
                           e.what());
            }
            ++errorCount_;
        }
    } catch (const QXIOInternalException& e) {
        if (errorCount_ % kErrorLogInterval == 0) {
            usbLog(logging::error, "Could not open the device (Error repetition " +
                                       std::to_string(errorCount_) + "). " + e.what());
        }
        ++errorCount_;
    }
    interface_->closeDevice();
    interface_->setGeneralTimeout(savedTimeout);
    return ok;
}

void DeviceList_KT5USB::update() {
    const std::vector<DevicePath> paths = interface_->getDeviceList();
    IdentityMap fresh;
    for (const DevicePath& path : paths) {
        auto identity = std::make_shared<DeviceID_KT5USB>(path);
        const DeviceUID uid = identity->uid();
        // Two paths with the same UID leave one entry, that of the later path.
        fresh[uid] = std::move(identity);
    }

    std::vector<DeviceUID> removals;
    for (auto& [uid, identity] : fresh) {
        auto current = identities_.find(uid);
        // The cast holds because this function fills the map with this type only. The reference
        // must not be used once identity is reassigned below, since that destroys the object it
        // refers to.
        auto& usbIdentity = static_cast<DeviceID_KT5USB&>(*identity);
        if (current == identities_.end()) {
            usbLog(logging::debug, "Device was just plugged in.");
            if (!probe(usbIdentity, ProbeKind::kNewDevice)) {
                removals.push_back(uid);
            }
        } else if (current->second.use_count() == 1) {
            // A use count of 1 means that identities_ is the only holder, so nobody outside the
            // list works with this identity. The device is probed again and the new identity
            // replaces the old one.
            usbLog(logging::debug, "Device was removed or never used." +
                                       std::to_string(current->second.use_count()));
            if (!probe(usbIdentity, ProbeKind::kRestart)) {
                removals.push_back(uid);
            }
        } else {
            identity = current->second;
            if (!identity->valid()) {
                usbLog(logging::warning,
                       "The device DEV" + std::to_string(identity->getSerialNumber()) +
                           " was marked invalid. Will remove it from the detected devices.");
                removals.push_back(uid);
            }
        }
    }
    // Erasing waits until here, because removing the current entry inside the loop would
    // invalidate the loop's iterator.
    for (const DeviceUID& uid : removals) {
        fresh.erase(uid);
    }

    if (fresh.size() != identities_.size()) {
        usbLog(logging::debug, "Device list change ...");
        for (const auto& entry : identities_) {
            entry.second->logInfo();
        }
        usbLog(logging::debug, "... updated to ...");
        for (const auto& entry : fresh) {
            entry.second->logInfo();
        }
    }
    // Until this swap an exception leaves the previous list intact. The old map is destroyed at
    // return, but identities held elsewhere live on with their holders.
    identities_.swap(fresh);
}

// ---------------------------------------------------------------------------------------------

void DeviceListImpl::addDeviceList(const std::vector<std::shared_ptr<DeviceListBase>>& lists) {
    lists_.insert(lists_.end(), lists.begin(), lists.end());
}

// A list is rescanned only if both masks share a bit with its own, so a zero mask selects none.
void DeviceListImpl::update(uint16_t interfaceMask, uint16_t deviceTypeMask) {
    for (const auto& list : lists_) {
        if ((list->interfaceMask() & interfaceMask) != 0 &&
            (list->deviceTypeMask() & deviceTypeMask) != 0) {
            list->update();
        }
    }
}

std::vector<DeviceUID> DeviceListImpl::getDeviceUIDs() const {
    std::vector<DeviceUID> uids;
    for (const auto& list : lists_) {
        const auto more = list->getDeviceUIDs();
        uids.insert(uids.end(), more.begin(), more.end());
    }
    return uids;
}

// The mask test comes first and spares copying the UIDs of lists that cannot match.
std::shared_ptr<DeviceListBase> DeviceListImpl::getDeviceListInterface(const DeviceUID& uid) const {
    for (const auto& list : lists_) {
        if ((list->interfaceMask() & uid.interfaceMask) == 0 ||
            (list->deviceTypeMask() & uid.deviceTypeMask) == 0) {
            continue;
        }
        const auto uids = list->getDeviceUIDs();
        if (std::find(uids.begin(), uids.end(), uid) != uids.end()) {
            return list;
        }
    }
    QX_THROW(QXIOException("Invalid device UID: " + uid.toString()));
}

}  // namespace trlab
