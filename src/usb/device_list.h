// Device lists: which instruments are attached.
//
// A DeviceListBase keeps the identities of one transport, keyed by DeviceUID; its update()
// rescans the transport. DeviceList_KT5USB enumerates the driver's instruments, probes every
// newly seen one (and every one no device object uses) through its own driver interface, and
// keeps an identity that a device object holds across updates, so both keep sharing it.
// Probe failures are counted and logged for the first and then every 256th time only; the
// device is left out and probed again at the next update. DeviceList joins the lists of all
// transports.
//
// Ownership: lists are held by shared_ptr in the DeviceList registry; identities are shared
// with the device objects. Thread-safety: none; used by the thread that scans for devices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "usb/device_id.h"

namespace trlab {

class Interface_USBUMDF;

class DeviceListBase {
  public:
    DeviceListBase(uint16_t interfaceMask, uint16_t deviceTypeMask)
        : interfaceMask_(interfaceMask), deviceTypeMask_(deviceTypeMask) {}
    virtual ~DeviceListBase();
    DeviceListBase(const DeviceListBase&) = delete;
    DeviceListBase& operator=(const DeviceListBase&) = delete;

    // Rescans the transport.
    virtual void update() = 0;
    // The identity of `uid`; QXIOException "Device UID not known." when there is none.
    virtual std::shared_ptr<DeviceID> getDeviceId(const DeviceUID& uid) const;

    // The UIDs, in map order.
    std::vector<DeviceUID> getDeviceUIDs() const;
    uint16_t interfaceMask() const { return interfaceMask_; }
    uint16_t deviceTypeMask() const { return deviceTypeMask_; }

  protected:
    using IdentityMap = std::map<DeviceUID, std::shared_ptr<DeviceID>>;
    IdentityMap identities_;

  private:
    uint16_t interfaceMask_;
    uint16_t deviceTypeMask_;
};

class DeviceList_KT5USB : public DeviceListBase {
  public:
    // Probes run with the interface's general time-out lowered to this.
    static constexpr uint32_t kProbeTimeoutMs = 500;
    // A repeated probe failure is logged when its running count is a multiple of this.
    static constexpr uint32_t kErrorLogInterval = 256;

    DeviceList_KT5USB();
    ~DeviceList_KT5USB() override;

    void update() override;

    // Failed probes since construction.
    uint32_t errorCount() const { return errorCount_; }

  private:
    enum class ProbeKind { kNewDevice, kRestart };
    // Opens the device, reads its identity data, closes it. False (and counted) on failure.
    bool probe(DeviceID_KT5USB& identity, ProbeKind kind);
    Version getVersions();
    void readRegister(uint8_t reg, std::vector<uint8_t>& bytes);

    std::shared_ptr<Interface_USBUMDF> interface_;
    uint32_t errorCount_ = 0;
};

class DeviceListImpl {
  public:
    void addDeviceList(const std::vector<std::shared_ptr<DeviceListBase>>& lists);
    void update(uint16_t interfaceMask, uint16_t deviceTypeMask);
    std::vector<DeviceUID> getDeviceUIDs() const;
    // The first list whose masks share a bit with the UID's and that holds it; QXIOException
    // "Invalid device UID: <text>" when there is none.
    std::shared_ptr<DeviceListBase> getDeviceListInterface(const DeviceUID& uid) const;

  private:
    std::vector<std::shared_ptr<DeviceListBase>> lists_;
};

// Facade of the registry of device lists; forwards every call.
class DeviceList {
  public:
    DeviceList() : impl_(std::make_shared<DeviceListImpl>()) {}

    void addDeviceList(const std::vector<std::shared_ptr<DeviceListBase>>& lists) {
        impl_->addDeviceList(lists);
    }
    void update(uint16_t interfaceMask, uint16_t deviceTypeMask) {
        impl_->update(interfaceMask, deviceTypeMask);
    }
    std::vector<DeviceUID> getDeviceUIDs() const { return impl_->getDeviceUIDs(); }
    std::shared_ptr<DeviceID> getDeviceId(const DeviceUID& uid) const {
        return impl_->getDeviceListInterface(uid)->getDeviceId(uid);
    }
    uint32_t getSerialNumber(const DeviceUID& uid) const {
        return getDeviceId(uid)->getSerialNumber();
    }

  private:
    std::shared_ptr<DeviceListImpl> impl_;
};

}  // namespace trlab
