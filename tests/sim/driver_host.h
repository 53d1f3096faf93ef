// The host's side of a simulated instrument for tests: the driver layer used the way the USB
// transport uses it, with the IN stream decoded by the tests' own small decoder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/usb_driver.h"
#include "sim/in_stream_decoder.h"

namespace trlab::test {

// The host's side of one instrument, through the driver layer as the USB transport uses it.
class Host {
  public:
    explicit Host(std::shared_ptr<UsbDeviceFile> f) : file(std::move(f)) {}

    std::array<uint8_t, 8> ioctl(uint32_t function, std::vector<uint8_t> request,
                                 UsbError* error = nullptr) {
        std::array<uint8_t, 8> answer{};
        UsbOverlapped ov;
        uint32_t n = 0;
        UsbError e = file->deviceIoControl(0x43226000 + 4 * (function - 0x800),
                                           request.empty() ? nullptr : request.data(),
                                           request.size(), answer.data(), 8, &n, ov);
        if (e == kUsbErrorIoPending) {
            e = file->getOverlappedResult(ov, &n, true);
        }
        if (error != nullptr) {
            *error = e;
        }
        EXPECT_TRUE(error != nullptr || e == kUsbSuccess) << UsbErrorName(e);
        return answer;
    }
    UsbError write(const std::vector<uint8_t>& bytes) {
        UsbOverlapped ov;
        uint32_t n = 0;
        UsbError e = file->writeFile(bytes.data(), bytes.size(), &n, ov);
        if (e == kUsbErrorIoPending) {
            e = file->getOverlappedResult(ov, &n, true);
        }
        return e;
    }
    // Reads IN transfers until `blocks` blocks have arrived (or a read fails).
    std::vector<InBlock> readBlocks(size_t blocks, UsbError* error = nullptr) {
        std::vector<InPacket> packets;
        std::vector<InBlock> joined;
        std::vector<uint8_t> buf(0x20000);
        while (joined.size() < blocks) {
            UsbOverlapped ov;
            uint32_t n = 0;
            UsbError e = file->readFile(buf.data(), buf.size(), &n, ov);
            if (e == kUsbErrorIoPending) {
                e = file->getOverlappedResult(ov, &n, true);
            }
            if (e != kUsbSuccess) {
                if (error != nullptr) {
                    *error = e;
                }
                break;
            }
            EXPECT_EQ(decodeTransfer({buf.begin(), buf.begin() + n}, packets), "");
            joined = joinBlocks(packets);
        }
        return joined;
    }
    std::shared_ptr<UsbDeviceFile> file;
};

inline std::vector<uint8_t> readRequest(uint32_t address, uint32_t length) {
    std::vector<uint8_t> out;
    for (uint32_t v : {0x00005A47u, length, address}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

inline std::vector<uint8_t> writePacket(uint32_t address, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    for (uint32_t v : {0x00005A47u, static_cast<uint32_t>(payload.size()) | 1u, address}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace trlab::test
