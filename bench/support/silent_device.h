// A device for benchmarks that run the server's device code without an instrument: every
// write and request to the instrument is dropped, and the device state is destroyed with it.
//
// Ownership: owns its FIFOs and device state, as every device core does.
// Lifetime: one benchmark run; lives on the benchmark's stack.
// Thread-safety: used from the benchmark's one thread only.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/device_state.h"

namespace trlab {

class SilentDevice : public impl::DeviceCore {
  public:
    explicit SilentDevice(std::uint32_t serialNumber)
        : DeviceCore(makeOutputFifo(), makeInputFifo()) {
        serial = serialNumber;
    }
    ~SilentDevice() override { DeviceStateDestroy(*this); }
    void queueWriteBegin(std::uint32_t, std::uint32_t) override {}
    void queueWriteData(const std::uint8_t*, std::uint32_t) override {}
    void queueRequestData(std::uint32_t, std::uint32_t) override {}
    void flush() override {}
};

}  // namespace trlab
