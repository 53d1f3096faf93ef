// What a device object needs of the discovery responder: keeping the responder's table of
// devices current. The server wires the responder in behind this interface.
//
// Ownership: held by shared pointer by the device group and its device objects.
// Thread-safety: implementations must accept calls from any device thread.
#pragma once

#include <string>

namespace trlab {

class DeviceDiscoveryRegistry {
  public:
    virtual ~DeviceDiscoveryRegistry() = default;
    // Registers the device "DEV<serial>" (or updates its record).
    virtual void addDevice(const std::string& serial, const std::string& type,
                           const std::string& interfaceName, bool available,
                           const std::string& owner, const std::string& status,
                           const std::string& options) = 0;
    virtual void setDeviceConnected(const std::string& serial, const std::string& connected) = 0;
    virtual void removeDevice(const std::string& serial) = 0;
};

}  // namespace trlab
