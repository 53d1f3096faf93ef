// IODeviceBase: the transport-neutral interface of the I/O object of one instrument, as a
// device id makes one (DeviceID::createIO). A device object holds its IOKT5_USB by value.
//
// Ownership: whoever asked createIO owns what it returns. Thread-safety: see the derived class.
#pragma once

#include <cstdint>

namespace trlab {

// Transfer statistics of a transport that keeps them itself (all zero for USB).
struct IOTransferStats {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t packetsIn = 0;
    uint64_t packetsOut = 0;
};

class IODeviceBase {
  public:
    virtual ~IODeviceBase() = default;
    virtual void start() = 0;
    virtual IOTransferStats transferStats() const = 0;
    virtual void stop() = 0;
    virtual void resetStats() = 0;
    virtual bool isOpen() const = 0;
    virtual uint32_t getSerialNumber() const = 0;
    virtual void keepAlive() = 0;
};

}  // namespace trlab
