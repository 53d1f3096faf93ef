/*
 * Runs a DeviceList_KT5USB behind a DeviceList registry against fake instruments plugged in by the
 * fixture. The tests plug or unplug instruments, call update, and then compare the listed serial
 * numbers, the identity objects and the log lines. Much depends on who holds an identity: one that
 * is still referenced outside the list survives an update, an unreferenced one is probed again and
 * replaced.
 */
#include "usb/device_list.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundations/qx_exception.h"
#include "log_capture.h"
#include "platform/usb_device_folder.h"
#include "usb/io_device_base.h"
#include "usb_fixture.h"

namespace trlab {
namespace {

using test::ControlRequest;
using test::LogCapture;
using Bytes = std::vector<uint8_t>;

class DeviceListTest : public test::UsbFixture {
  protected:
    // The UIDs come in the order of their path hashes, which says nothing about serial numbers;
    // sorting lets a test compare with a plain ascending list.
    std::vector<uint32_t> serials() {
        std::vector<uint32_t> out;
        for (const DeviceUID& uid : registry_.getDeviceUIDs()) {
            out.push_back(registry_.getSerialNumber(uid));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void SetUp() override {
        UsbFixture::SetUp();
        list_ = std::make_shared<DeviceList_KT5USB>();
        registry_.addDeviceList({list_});
    }
    // Shared with the registry and kept here too, because errorCount() is read from the list
    // itself.
    std::shared_ptr<DeviceList_KT5USB> list_;
    DeviceList registry_;
};

TEST_F(DeviceListTest, TracksPluggingAndUnplugging) {
    LogCapture log;
    plug("kt5-a").setSerial(11);
    plug("kt5-b").setSerial(22);
    registry_.update(1, 1);
    EXPECT_EQ(serials(), (std::vector<uint32_t>{11, 22}));
    EXPECT_EQ(log.count("Device was just plugged in."), 2u);
    EXPECT_EQ(log.count("Device list change ..."), 1u);
    EXPECT_EQ(log.count("Device P/N 5, S/N 11"), 1u);

    const DeviceUID uidA = usbDeviceUid(u"kt5-a");
    // This shared_ptr is what makes the identity count as in use during the following updates.
    auto heldA = std::dynamic_pointer_cast<DeviceID_KT5USB>(registry_.getDeviceId(uidA));
    ASSERT_TRUE(heldA);
    EXPECT_EQ(heldA->getDevicePath(), u"kt5-a");
    // Only the raw address is kept, and the temporary shared_ptr ends with this statement, so the
    // identity counts as unused. The pointer may be compared later but not dereferenced.
    auto firstB = registry_.getDeviceId(usbDeviceUid(u"kt5-b")).get();

    log.clear();
    registry_.update(1, 1);
    // The identity in use is kept; the unused one is probed and replaced.
    EXPECT_EQ(registry_.getDeviceId(uidA), heldA);
    EXPECT_NE(registry_.getDeviceId(usbDeviceUid(u"kt5-b")).get(), firstB);
    EXPECT_EQ(log.count("Device was removed or never used.1"), 1u);
    EXPECT_EQ(log.count("Device list change ..."), 0u);

    // Unplugged: gone from the list, but its identity lives on while it is held.
    instruments_[0]->unplug();
    registry_.update(1, 1);
    // The held identity does not keep the device listed: the registry forgets its UID, while
    // `heldA` still answers with the serial number read earlier.
    EXPECT_EQ(serials(), (std::vector<uint32_t>{22}));
    EXPECT_EQ(heldA->getSerialNumber(), 11u);
    EXPECT_THROW(registry_.getDeviceId(uidA), QXIOException);
}

TEST_F(DeviceListTest, SwappingOneDeviceForAnotherIsNoCountChange) {
    plug("kt5-a");
    registry_.update(1, 1);
    instruments_[0]->unplug();
    plug("kt5-c").setSerial(33);
    LogCapture log;
    // One device goes and one comes within the same update, so the count stays at 1 and no change
    // is logged, although the serial number differs.
    registry_.update(1, 1);
    EXPECT_EQ(serials(), (std::vector<uint32_t>{33}));
    EXPECT_EQ(log.count("Device list change ..."), 0u);
}

TEST_F(DeviceListTest, FailingProbesAreLoggedOncePer256) {
    auto& fake = plug("kt5-mute");
    fake.setOverride([](const ControlRequest& r) -> std::optional<Bytes> {
        if (r.code == test::kIoGetVersions) {
            // Byte 1 is 1 where the fake's normal version answer has 0, and the version probe
            // takes that as a failure. Returning nullopt for other codes leaves them to the fake's
            // normal answers.
            return Bytes{0, 1, 0, 0, 0, 0, 0, 0};
        }
        return std::nullopt;
    });
    LogCapture log;
    // One more than 256: repetitions 0 and 256 are logged and the 255 between them are only
    // counted, which gives two lines.
    for (int i = 0; i < 257; ++i) {
        registry_.update(1, 1);
    }
    EXPECT_TRUE(registry_.getDeviceUIDs().empty());
    EXPECT_EQ(list_->errorCount(), 257u);
    const auto lines = log.matching("Could not access control pipe");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Could not access control pipe of the device. The device will be disabled. Please "
              "disconnect the USB cable or powercycle the device (Error repetition 0). The IOCTL "
              "for reading the version failed.");
    EXPECT_NE(lines[1].find("(Error repetition 256). "), std::string::npos);
    // The device never gets into the list, so every update meets it as newly plugged in.
    EXPECT_EQ(log.count("Device was just plugged in."), 257u);
}

TEST_F(DeviceListTest, DeviceThatCannotBeOpenedIsLeftOut) {
    // A socket file that nobody listens on any more.
    const int fd = UsbListenDeviceSocket(folder_.path(), "kt5-stale");
    ASSERT_GE(fd, 0);
    ::close(fd);
    plug("kt5-ok").setSerial(44);
    LogCapture log;
    registry_.update(1, 1);
    // The failing entry must not end the scan: the working device is listed all the same.
    EXPECT_EQ(serials(), (std::vector<uint32_t>{44}));
    const auto lines = log.matching("Could not open the device ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Could not open the device (Error repetition 0). The specified device could not be "
              "found. Was it disconnected meanwhile?");
}

TEST_F(DeviceListTest, IdentityCreatesItsIoObject) {
    plug("kt5-a").setSerial(55);
    registry_.update(1, 1);
    auto identity = registry_.getDeviceId(usbDeviceUid(u"kt5-a"));
    auto io = identity->createIO();
    EXPECT_EQ(io->getSerialNumber(), 55u);
    EXPECT_TRUE(io->isOpen());
    // Held by the I/O object: kept across the next update.
    registry_.update(1, 1);
    EXPECT_EQ(registry_.getDeviceId(usbDeviceUid(u"kt5-a")), identity);
}

}  // namespace
}  // namespace trlab
