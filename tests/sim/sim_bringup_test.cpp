// The default instrument seen through the driver layer, as the server brings a device up: the
// feature-list download, the real-time kernel's flag area and the command channel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "firmware/embedded_bitstream.h"
#include "sim/driver_host.h"
#include "sim/layout/sim_feature_layout.h"
#include "sim/sim_rack.h"

namespace trlab {
namespace {

using test::Host;
using test::InBlock;
using test::le;
using test::readRequest;
using test::writePacket;

class SimBringUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/verodove-simbringup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        ::setenv("VERODOVE_USB_DIR", folder_.c_str(), 1);
        rack_ = std::make_unique<SimRack>(folder_);
    }
    void TearDown() override {
        rack_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    Host plug(const SimInstrumentOptions& o) {
        EXPECT_NE(rack_->add(o), nullptr);
        EXPECT_TRUE(rack_->find(o.name)->plug());
        UsbError e = kUsbSuccess;
        auto file = UsbOpenDevice(o.name, e);
        EXPECT_NE(file, nullptr) << UsbErrorName(e);
        return Host(file);
    }
    // Whether the instrument sends blocks at `address` on its own: keep-alive packets, the
    // status push and the aux-input and DIO sample streams.
    static bool unsolicited(uint32_t address) {
        static const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
        auto within = [&](uint16_t code, size_t index) {
            const SimFeatureRange* r = layout.range(code, index);
            return r != nullptr && address >= r->base && address < r->end();
        };
        const SimFeatureRange* status = layout.range(kSimFeatureStatus, 0);
        return address == SimFeatureLayout::kLivenessAddress ||
               (status != nullptr && address == status->base) || within(kSimFeatureAuxIns, 1) ||
               within(kSimFeatureDios, 1);
    }
    // The next block that the instrument did not send on its own.
    static InBlock next(Host& host) {
        for (;;) {
            std::vector<InBlock> blocks = host.readBlocks(1);
            if (blocks.empty()) {
                ADD_FAILURE() << "no answer";
                return {};
            }
            for (InBlock& b : blocks) {
                if (!unsolicited(b.address)) {
                    return b;
                }
            }
        }
    }

    std::filesystem::path folder_;
    std::unique_ptr<SimRack> rack_;
};

TEST_F(SimBringUpTest, FeatureListDownloadAndCommandAnswersOfTheDefaultInstrument) {
    SimInstrumentOptions o;
    o.name = "kt5-3100";
    o.serial = 3100;
    o.hardwareRevision = 2;
    Host host = plug(o);
    // One read at a time, as the download asks: an answer is consumed before the next request.
    auto ask = [&](uint32_t address, uint32_t length) {
        EXPECT_EQ(host.write(readRequest(address, length)), kUsbSuccess);
        return next(host);
    };

    // 1. The header.
    const InBlock header = ask(0x08020000, 12);
    ASSERT_EQ(header.data.size(), 12u);
    EXPECT_EQ(std::string(header.data.begin(), header.data.begin() + 8), "FEATURE ");
    const uint32_t listLength = le(header.data, 8, 4);

    // 2. The whole list; the records give SYSTEM (for HWINFO), the command channel and CPUS.
    const InBlock list = ask(0x08020000, listLength + 12);
    ASSERT_EQ(list.address, 0x08020000u);
    ASSERT_EQ(list.data.size(), listLength + 12);
    std::map<uint16_t, std::vector<std::array<uint32_t, 4>>> ranges;
    for (size_t pos = 12; pos + 16 <= list.data.size();) {
        const uint16_t code = static_cast<uint16_t>(le(list.data, pos, 2));
        const uint32_t length = le(list.data, pos + 4, 4);
        ASSERT_GE(length, 16u);
        for (size_t at = pos + 16; at < pos + length; at += 16) {
            ranges[code].push_back({le(list.data, at, 4), le(list.data, at + 4, 4),
                                    le(list.data, at + 8, 4), le(list.data, at + 12, 4)});
        }
        pos += length;
    }
    ASSERT_EQ(ranges.size(), 20u);

    // 3. HWINFO at the SYSTEM record's first base + 8.
    const uint32_t hwInfo = ranges.at(12)[0][0] + 8;
    const InBlock board = ask(hwInfo, 4);
    EXPECT_EQ(board.address, hwInfo);
    EXPECT_EQ(le(board.data, 0, 4) & 7, 2u);

    // 4. The whole list again, the same bytes.
    EXPECT_EQ(ask(0x08020000, listLength + 12).data, list.data);

    // The real-time kernel reports status 3, which opens the host's command channel.
    const uint32_t kernel = ranges.at(13)[2][0];
    EXPECT_EQ(le(ask(kernel, 128).data, 8, 4), 3u);

    // Each command, as the host sends it: payload words, value word, code word.
    const uint32_t codeWord = ranges.at(15)[0][0];
    const uint32_t aperture = ranges.at(15)[1][0];
    auto command = [&](uint32_t code, uint32_t value, std::vector<uint8_t> payload) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < payload.size(); i += 4) {
            const auto p = writePacket(aperture + static_cast<uint32_t>(i),
                                       {payload.begin() + static_cast<long>(i),
                                        payload.begin() + static_cast<long>(i) + 4});
            out.insert(out.end(), p.begin(), p.end());
        }
        for (auto [address, word] : {std::pair{codeWord + 4, value}, std::pair{codeWord, code}}) {
            const auto p = writePacket(
                address, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                          static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
            out.insert(out.end(), p.begin(), p.end());
        }
        EXPECT_EQ(host.write(out), kUsbSuccess);
        const InBlock answer = next(host);
        EXPECT_EQ(answer.address, aperture) << code;
        return answer.data;
    };
    const std::vector<uint8_t> embedded(embeddedBitstreamDigest().begin(),
                                        embeddedBitstreamDigest().end());
    EXPECT_EQ(command(19, 0, {}).size(), 8u);
    EXPECT_EQ(command(18, 0, {}), embedded);
    for (uint32_t p = 0; p < 32; ++p) {
        EXPECT_EQ(command(16, p, {}).size(), 192u);
    }
    EXPECT_EQ(command(13, 0, {}).size(), 256u);
    EXPECT_EQ(command(14, 0, {0, 0, 0, 0}).size(), 4u);
    EXPECT_EQ(command(17, 0, embedded).size(), 4u);
    EXPECT_EQ(command(21, 0, std::vector<uint8_t>(12, 0)).size(), 4u);
    EXPECT_EQ(command(22, 0, std::vector<uint8_t>(8, 0)).size(), 8u);
    EXPECT_EQ(command(23, 0, {}), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(command(24, 0, {}).size(), 4u);
}

TEST_F(SimBringUpTest, AnInstrumentWithoutImageAnswersNothingUntilUploaded) {
    SimInstrumentOptions o;
    o.name = "kt5-3200";
    o.imageRunning = false;
    Host host = plug(o);
    const uint32_t units = 30 * 10000;
    host.ioctl(0x809, {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
                       static_cast<uint8_t>(units >> 16), 0});
    host.write(readRequest(0x08020000, 12));
    UsbError error = kUsbSuccess;
    EXPECT_TRUE(host.readBlocks(1, &error).empty());
    EXPECT_EQ(error, kUsbErrorSemTimeout);
}

}  // namespace
}  // namespace trlab
