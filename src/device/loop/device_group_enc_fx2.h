// The device group of this family's USB instruments: one device object per attached
// instrument, keyed by serial number. A scan drops the objects nobody else holds, updates
// the device list and creates (not starts) an object for every listed instrument without
// one - but only when the list's length differs from the number of objects. Objects dropped
// while marked for reprogramming make the next new objects upload the image unconditionally.
//
// Ownership: the server root owns the group; the group owns its device objects in a map and
//   shares the discovery registry with them; it borrows the feature-to-group table the
//   objects build their groups with, which outlives them.
// Thread-safety: scan, cleanup and setProgAlways exclude each other through one lock; they
//   run on the server root's thread and on a session's thread (a client's rescan).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/loop/device_discovery.h"
#include "device/loop/device_enc_fx2.h"
#include "device/loop/device_group.h"
#include "usb/device_list.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}
struct FeatureInitMap;

class DeviceGroupEncFX2 : public DeviceGroup {
  public:
    // Throws QXException when the registry is already gone.
    DeviceGroupEncFX2(exception::ExceptionCarrier& carrier,
                      std::weak_ptr<DeviceDiscoveryRegistry> discovery,
                      const FeatureInitMap& featureTable);
    // The same over another device list (tests).
    DeviceGroupEncFX2(exception::ExceptionCarrier& carrier,
                      std::weak_ptr<DeviceDiscoveryRegistry> discovery,
                      const FeatureInitMap& featureTable, DeviceList deviceList);
    ~DeviceGroupEncFX2() override;

    // A device that cannot be opened ends the scan with QXDeviceException (its I/O error's
    // text); objects created before it stay.
    void scan(std::vector<std::shared_ptr<QXBase>>& newDevices) override;
    void cleanup() override;
    void setProgAlways(bool progAlways) override;

    // For tests and status: the serial numbers of the held objects, in order.
    std::vector<std::uint32_t> serials();
    std::uint32_t toProgram();

  private:
    void cleanupLocked();

    exception::ExceptionCarrier& carrier_;
    const FeatureInitMap& featureTable_;
    std::map<std::uint32_t, std::shared_ptr<DeviceEncFX2>> devices_;
    bool progAlways_ = false;
    std::uint32_t toProgram_ = 0;
    std::mutex lock_;
    DeviceList deviceList_;
    std::shared_ptr<DeviceDiscoveryRegistry> discovery_;
};

}  // namespace trlab
