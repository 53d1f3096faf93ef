// Answer records of the instrument controller's control requests, and the identity record
// read from it.
//
// Ownership: plain values. Thread-safety: n/a.
#pragma once

#include <array>
#include <cstdint>

namespace trlab {

// Answer of getVersions: answer bytes 2, 3, 4 (firmware major), 5 (firmware minor), and bytes
// 6-7 as a big-endian 16-bit number.
struct Version {
    uint32_t byte2 = 0;
    uint32_t byte3 = 0;
    uint32_t firmwareMajor = 0;
    uint32_t firmwareMinor = 0;
    uint32_t word67 = 0;
};

// Answer of getConfigStatus.
struct ConfigStatus {
    uint32_t pendingBytes = 0;  // bytes 3 (low) and 4 (high)
    uint32_t picFlags = 0;      // byte 2
    uint32_t configFlags = 0;   // byte 7

    static constexpr uint32_t kPicUploadSucceeded = 0x80;
    static constexpr uint32_t kPicInit = 0x08;
    static constexpr uint32_t kConfigBusy = 0x02;
};

// Answer of getStats.
struct DeviceStats {
    uint8_t raw = 0;     // byte 2
    uint8_t count = 0;   // bits 6-4 of byte 2
    uint16_t value = 0;  // bytes 3-4, big-endian
};

// What identifies an attached instrument: part and serial number from register 32, firmware
// version, and register 40.
struct UsbDeviceInfo {
    uint32_t partNumber = 0;
    uint32_t serialNumber = 0;
    std::array<uint8_t, 4> version{};  // firmware major, minor, then answer bytes 2 and 3
    std::array<uint8_t, 4> register40{};
};

}  // namespace trlab
