#pragma once
// The responder's table of attached devices together with the server's own description,
// under one lock: device objects register and drop their devices from their threads while
// the responder reads the table to answer requests.
//
// Ownership: owns its records by value; callers get copies.
// Thread-safety: every member function may be called from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery_records.h"

namespace trlab {

class DiscoveryDeviceTable {
  public:
    // `server` describes the server; its devices are replaced by the table's.
    explicit DiscoveryDeviceTable(DiscoveryServer server);
    DiscoveryDeviceTable(const DiscoveryDeviceTable&) = delete;
    DiscoveryDeviceTable& operator=(const DiscoveryDeviceTable&) = delete;

    // Registers a device or updates the record with that serial (exact comparison): the type
    // and place of an existing record stay; available, owner and status are set, options
    // loses its leading and trailing line feeds, the interface name is added when new, and
    // connected becomes empty.
    void addDevice(const std::string& serial, const std::string& type,
                   const std::string& interfaceName, bool available, const std::string& owner,
                   const std::string& status, const std::string& options);
    // Sets connected on the record with that serial; nothing when there is none.
    void setDeviceConnected(const std::string& serial, const std::string& connected);
    // Drops every record with that serial.
    void removeDevice(const std::string& serial);

    // The server's addresses after a refresh of the memberships.
    void setAddresses(const std::vector<std::string>& addresses);
    // The TCP port that the answer advertises.
    void setTcpPort(std::uint16_t port);

    // The upper-cased serial of the first record (in table order) whose upper-cased serial
    // stands in `requested`; nothing when no record does.
    std::optional<std::string> findRequestedDevice(const std::vector<std::string>& requested) const;

    // The answer text for a request with this id, describing the server and every device.
    std::string writeAnswer(const std::string& id) const;

    std::vector<DiscoveryDevice> devices() const;
    std::vector<DiscoveryServer> servers() const;

  private:
    void publishDevicesLocked();

    mutable std::mutex mutex_;
    std::vector<DiscoveryDevice> devices_;
    std::vector<DiscoveryServer> servers_;  // exactly one entry
};

}  // namespace trlab
