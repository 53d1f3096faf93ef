#include "sim/sim_device_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <thread>

#include "platform/usb_driver.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "firmware/embedded_bitstream.h"
#include "sim/driver_host.h"
#include "sim/in_stream_decoder.h"
#include "sim/layout/sim_feature_layout.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using namespace std::chrono_literals;
using test::Host;
using test::readRequest;
namespace fs = std::filesystem;

class SimDeviceServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/verodove-simserver-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        ::setenv("VERODOVE_USB_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        servers_.clear();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    SimDeviceServer& add(SimInstrumentOptions o) {
        servers_.push_back(
            std::make_unique<SimDeviceServer>(std::make_shared<SimInstrument>(o), folder_));
        EXPECT_TRUE(servers_.back()->plug());
        return *servers_.back();
    }
    Host open(const std::string& name) {
        UsbError e = kUsbSuccess;
        auto f = UsbOpenDevice(name, e);
        EXPECT_NE(f, nullptr) << UsbErrorName(e);
        return Host(f);
    }
    fs::path folder_;
    std::vector<std::unique_ptr<SimDeviceServer>> servers_;
};

TEST_F(SimDeviceServerTest, InstrumentsAppearInTheFolderAndAnswerThroughTheDriver) {
    SimInstrumentOptions a;
    a.name = "kt5-2001";
    a.serial = 2001;
    SimInstrumentOptions b;
    b.name = "kt5-2000";
    b.serial = 2000;
    add(a);
    SimDeviceServer& second = add(b);
    std::vector<std::string> paths;
    ASSERT_EQ(UsbEnumerateDevices(paths), kUsbSuccess);
    EXPECT_EQ(paths, (std::vector<std::string>{"kt5-2000", "kt5-2001"}));

    Host host = open("kt5-2000");
    EXPECT_EQ(host.ioctl(0x800, {0}), (std::array<uint8_t, 8>{0, 0, 0, 0, 0x07, 0xD0, 0, 0}));
    EXPECT_EQ(host.write(readRequest(0x08020000, 4)), kUsbSuccess);
    const auto blocks = host.readBlocks(1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, 0x08020000u);
    EXPECT_EQ(blocks[0].data.size(), 4u);

    // Unplugged mid-read: the read fails as for a device gone, and so does everything after.
    std::thread unplugger([&] {
        std::this_thread::sleep_for(20ms);
        second.unplug();
    });
    UsbError error = kUsbSuccess;
    host.readBlocks(1, &error);
    unplugger.join();
    EXPECT_EQ(error, kUsbErrorDeviceNotConnected);
    host.ioctl(0x801, {}, &error);
    EXPECT_EQ(error, kUsbErrorDeviceNotConnected);
    ASSERT_EQ(UsbEnumerateDevices(paths), kUsbSuccess);
    EXPECT_EQ(paths, (std::vector<std::string>{"kt5-2001"}));

    // Plugged in again, it comes back under the same path.
    ASSERT_TRUE(second.plug());
    Host again = open("kt5-2000");
    EXPECT_EQ(again.ioctl(0x801, {})[4], 2);
}

TEST_F(SimDeviceServerTest, UploadThroughTheDriverMakesASilentInstrumentRun) {
    SimInstrumentOptions o;
    o.imageRunning = false;
    SimDeviceServer& server = add(o);
    Host host = open(o.name);

    host.write(readRequest(0x08020000, 4));
    const uint32_t units = 50 * 10000;  // 50 ms IN-pipe time-out
    host.ioctl(0x809, {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
                       static_cast<uint8_t>(units >> 16), 0});
    UsbError error = kUsbSuccess;
    EXPECT_TRUE(host.readBlocks(1, &error).empty());
    EXPECT_EQ(error, kUsbErrorSemTimeout);

    const size_t n = kEmbeddedBitstreamImageSize;
    host.ioctl(0x803, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n >> 16), 0});
    EXPECT_EQ(host.ioctl(0x804, {})[7], 0x02);
    std::vector<uint8_t> image(embeddedBitstreamData() + kEmbeddedBitstreamImageOffset,
                               embeddedBitstreamData() + kEmbeddedBitstreamSize);
    for (uint8_t& b : image) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) {
            r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        }
        b = r;
    }
    EXPECT_EQ(host.write(image), kUsbSuccess);
    const auto status = host.ioctl(0x804, {});
    EXPECT_EQ(status[2], 0x88);
    EXPECT_EQ(status[7], 0);
    EXPECT_TRUE(server.instrument().imageRunning());

    host.write(readRequest(0x08020000, 8));
    const auto blocks = host.readBlocks(1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].data.size(), 8u);
}

TEST_F(SimDeviceServerTest, OneHostAtATimeAndDelayedAnswersCanBeCancelled) {
    SimDeviceServer& server = add({});
    Host first = open("kt5-1000");
    Host second = open("kt5-1000");
    std::array<uint8_t, 8> answer{};
    UsbOverlapped ov;
    ASSERT_EQ(second.file->deviceIoControl(0x43226004, nullptr, 0, answer.data(), 8, nullptr, ov),
              kUsbErrorIoPending);
    EXPECT_FALSE(ov.wait(30ms));  // waits while the first host holds the instrument
    EXPECT_EQ(first.ioctl(0x801, {})[4], 2);
    first.file->close();
    EXPECT_TRUE(ov.wait(2000ms));
    EXPECT_EQ(ov.error(), kUsbSuccess);
    EXPECT_EQ(answer[4], 2);

    server.instrument().setAnswerDelay(5000ms);
    ASSERT_EQ(second.file->deviceIoControl(0x43226004, nullptr, 0, answer.data(), 8, nullptr, ov),
              kUsbErrorIoPending);
    EXPECT_FALSE(ov.wait(20ms));
    EXPECT_EQ(second.file->cancelIo(), kUsbSuccess);
    EXPECT_EQ(ov.error(), kUsbErrorOperationAborted);
    server.unplug();  // does not wait for the delay to run out
}

// When a host stops collecting a stream, the instrument queues it: the samples wait in
// its FIFO, which loses whole samples once full, never a part of a transfer. The host's
// control requests are answered meanwhile, and once it reads again the reply to its read
// request comes behind no more of the stream than its driver, the connection and the
// instrument's window held.
TEST_F(SimDeviceServerTest, AStreamTheHostDoesNotCollectWaitsInTheInstrumentAndAnswersStillCome) {
    SimInstrumentOptions o;
    servers_.push_back(std::make_unique<SimDeviceServer>(SimMakeInstrument(o), folder_));
    SimDeviceServer& server = *servers_.back();
    ASSERT_TRUE(server.plug());
    const auto withDemods = [&](const std::function<void(SimDemodSampleArea&)>& fn) {
        ASSERT_TRUE(server.instrument().withArea("demod-samples", [&](SimArea& a, SimAreaContext&) {
            fn(static_cast<SimDemodSampleArea&>(a));
        }));
    };
    withDemods([](SimDemodSampleArea& a) { a.setFifoSamples(20000); });
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange settings = *layout.range(kSimFeatureDemods, 0);
    const uint32_t sampleAddress = layout.range(kSimFeatureDemods, 1)->base;
    Host host = open(o.name);
    // Demodulator 0 at divider 16 (115 kSa/s, 6.4 MB/s on the connection), and nobody reads.
    ASSERT_EQ(host.write(test::writePacket(settings.base + 12, {16, 0, 0, 0})), kUsbSuccess);
    // Held back means: the driver has stopped reading (its read-ahead is full) and the FIFO
    // loses samples. A FIFO can lose samples before that on a loaded machine, when one late
    // tick makes more than it holds while the driver is still reading and the instrument still
    // sending; a request written then would find the stream still flowing.
    uint64_t dropped = 0;
    for (int i = 0;
         i < 10000 && (dropped == 0 || host.file->inBytesWaiting() < UsbDeviceFile::kInReadAhead);
         ++i) {
        std::this_thread::sleep_for(1ms);
        withDemods([&](SimDemodSampleArea& a) { dropped = a.droppedSamples(); });
    }
    ASSERT_GT(dropped, 0u) << "the FIFO never ran full";
    ASSERT_GE(host.file->inBytesWaiting(), UsbDeviceFile::kInReadAhead)
        << "the driver never stopped reading";
    EXPECT_LE(host.file->inBytesWaiting(), UsbDeviceFile::kInReadAhead + (64u << 10));

    constexpr uint32_t kAsked = 0x08020000;
    ASSERT_EQ(host.write(test::readRequest(kAsked, 4)), kUsbSuccess);
    EXPECT_EQ(host.ioctl(0x801, {})[4], 2) << "a control request is answered";
    // Everything the host reads now is whole packets, their counters in step, up to the
    // reply, which comes behind the driver's read-ahead and little more (the driver read on
    // for the control request's answer after it). A read may join transfers and end inside
    // one; the packets run on in the next.
    size_t before = 0;
    size_t samplesBefore = 0;
    bool replied = false;
    std::optional<uint16_t> counter;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> buf(0x20000);
    while (!replied && before < (16u << 20)) {
        UsbOverlapped ov;
        uint32_t n = 0;
        UsbError e = host.file->readFile(buf.data(), buf.size(), &n, ov);
        if (e == kUsbErrorIoPending) {
            e = host.file->getOverlappedResult(ov, &n, true);
        }
        ASSERT_EQ(e, kUsbSuccess);
        before += n;
        stream.insert(stream.end(), buf.begin(), buf.begin() + n);
        size_t at = 0;
        for (;;) {
            while (at < stream.size() && stream[at] == 0) {
                ++at;  // padding between packets
            }
            if (stream.size() - at < 16) {
                break;
            }
            ASSERT_EQ(test::le(stream, at, 2), 0x5A47u) << "a packet cut, at byte " << before;
            const uint32_t length = test::le(stream, at + 4, 4) & ~3u;
            ASSERT_LE(length, 4096u);
            if (stream.size() - at < 16 + length) {
                break;
            }
            const uint16_t packetCounter =
                static_cast<uint16_t>(test::le(stream, at + 14 + length, 2));
            if (counter) {
                ASSERT_EQ(packetCounter, static_cast<uint16_t>(*counter + 1));
            }
            counter = packetCounter;
            const uint32_t address = test::le(stream, at + 8, 4);
            replied = replied || address == kAsked;
            samplesBefore += !replied && address == sampleAddress ? 1 : 0;
            at += 16 + length;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(replied);
    EXPECT_GT(samplesBefore, 0u);
    EXPECT_LE(before, UsbDeviceFile::kInReadAhead + (1u << 20));
}

}  // namespace
}  // namespace trlab
