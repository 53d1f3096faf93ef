// A group of devices that the server root scans once a second. The server root holds its
// groups (it runs no thread of its own); each scan appends the facades of the device objects
// it created, which the server root starts and adds to its children.
//
// Ownership: the server root owns its groups by shared pointer; a group owns the device
//   objects it created in a map and drops those that nobody else holds.
// Thread-safety: scan and cleanup may be called from the server root's thread and from a
//   session's thread (a client's rescan) at the same time; a group serialises them itself.
#pragma once

#include <memory>
#include <vector>

#include "foundations/qx_base.h"

namespace trlab {

class DeviceGroup {
  public:
    virtual ~DeviceGroup() = default;
    // Drops device objects of devices that have gone, finds new devices and appends a new
    // device object (not yet started) for each to `devices`.
    virtual void scan(std::vector<std::shared_ptr<QXBase>>& devices) = 0;
    // Drops the device objects that only the group holds.
    virtual void cleanup() = 0;
    // Whether every device object made from now on uploads its FPGA image whatever it runs.
    virtual void setProgAlways(bool progAlways) = 0;
};

}  // namespace trlab
