// The USB transport against the simulated instrument, driven in-process through its rack.
#include <gtest/gtest.h>

#include "foundations/qx_exception.h"
#include "log_capture.h"
#include "sim/sim_rack.h"
#include "usb/device_list.h"
#include "usb/embedded_blob.h"
#include "usb/io_kt5_usb.h"
#include "usb_fixture.h"

namespace trlab {
namespace {

using test::LogCapture;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFeatureListAddress = 0x08020000;

// Gives each test its own rack of simulated instruments in the fixture's temporary folder.
// plugSim() makes a device appear there, and open() connects the real transport to it by the same
// name, so both sides meet through the folder that UsbFixture::SetUp() announces in the
// environment.
class SimTransportTest : public test::UsbFixture {
  protected:
    // The base class has to run first: it checks the folder and sets the environment variable
    // before the rack starts working in that folder.
    void SetUp() override {
        UsbFixture::SetUp();
        rack_ = std::make_unique<SimRack>(folder_.path());
    }
    // Reverse order of SetUp(): the rack goes away while the folder and the environment variable
    // are still in place.
    void TearDown() override {
        rack_.reset();
        UsbFixture::TearDown();
    }

    std::shared_ptr<SimInstrument> plugSim(const std::string& name, uint32_t serial,
                                           bool imageRunning) {
        SimInstrumentOptions options;
        options.name = name;
        options.serial = serial;
        options.imageRunning = imageRunning;
        auto instrument = rack_->add(options);
        EXPECT_TRUE(instrument);
        EXPECT_TRUE(rack_->find(name)->plug());
        return instrument;
    }

    // The identity is also kept in the fixture, so it lives on after the returned transport is
    // gone. A second call replaces it.
    std::unique_ptr<IOKT5_USB> open(const std::string& name) {
        identity_ = std::make_shared<DeviceID_KT5USB>(toDevicePath(name));
        return std::make_unique<IOKT5_USB>(identity_);
    }

    // Asks for the first word of the feature list; true when the image answers.
    static bool imageAnswers(IOKT5_USB& io) {
        uint32_t address = 0;
        uint32_t length = 0;
        io.readData(&address, &length, nullptr, 0, 100, io.getTimeOfDayUs());
        io.resyncPacketCount();
        io.queueRequestData(kFeatureListAddress, 4);
        io.flush();
        Bytes buffer(64);
        const uint64_t start = io.getTimeOfDayUs();
        // A running instrument also sends keep-alive blocks elsewhere; only the answer counts.
        // The window is generous: on a machine busy with other work the simulator may wait
        // a second or more for a core, and silence must not be read into that.
        for (int i = 0; i < 64; ++i) {
            io.readData(&address, &length, buffer.data(), buffer.size(), 5000, start);
            // Length 0 means that no data came, which settles the answer as "no image". Blocks
            // from other addresses are passed over, for at most 64 reads, so a steady stream of
            // keep-alives cannot hold the loop forever.
            if (length == 0) {
                return false;
            }
            if (address == kFeatureListAddress) {
                return length == 4;
            }
        }
        return false;
    }

    static Bitstream embeddedImage() {
        const EmbeddedBlob* blob = findEmbeddedBlob("bitstream");
        Bitstream image(false, 2);
        // With no blob at all, configure() gets a null pointer and length 0, and nothing is
        // dereferenced here.
        image.configure(blob != nullptr && blob->valid() ? blob->data() : nullptr,
                        blob != nullptr ? blob->length() : 0);
        return image;
    }

    std::unique_ptr<SimRack> rack_;
    std::shared_ptr<DeviceID_KT5USB> identity_;
};

TEST_F(SimTransportTest, ProgramsAnInstrumentWithoutImage) {
    auto sim = plugSim("kt5-2001", 2001, false);
    auto io = open("kt5-2001");
    EXPECT_EQ(io->getSerialNumber(), 2001u);
    EXPECT_EQ(io->getQXValue(0), 2001u);
    EXPECT_FALSE(imageAnswers(*io));  // no image: silence, and silence is "no data"

    io->program(embeddedImage(), 0, 1);
    EXPECT_TRUE(sim->imageRunning());
    // Both bits have to be set: 0x88 is 0x80 + 0x08, so a value with just one of them, such as
    // 0x80, fails the comparison.
    EXPECT_EQ(io->getConfigStatus().picFlags & 0x88u, 0x88u);
    EXPECT_TRUE(imageAnswers(*io));
}

TEST_F(SimTransportTest, RunningImageAnswersRegisterReads) {
    auto sim = plugSim("kt5-2002", 2002, true);
    auto io = open("kt5-2002");
    EXPECT_TRUE(imageAnswers(*io));
    // An instrument plugged with its image already running counts 0 starts, so any other number
    // would mean that opening or probing had started the image again.
    EXPECT_EQ(sim->imageStarts(), 0u);  // the zero image left it running
}

TEST_F(SimTransportTest, CrcFailuresAreRetriedAFewTimes) {
    auto sim = plugSim("kt5-2003", 2003, false);
    auto io = open("kt5-2003");
    const Bitstream image = embeddedImage();
    LogCapture log;
    // Two uploads fail and the third succeeds, all within one program() call. Each failure leaves
    // one log line, hence the count of 2.
    sim->failUploads(2);
    io->program(image, 0, 1);
    EXPECT_TRUE(sim->imageRunning());
    EXPECT_EQ(log.count("Detected a missing CONFIG_STATUS_BIT_INIT"), 2u);

    // The first half left the image running. Without this reset the last check could not tell a
    // failed upload from the earlier successful one.
    sim->setImageRunning(false);
    // 100 failures are more than program() is willing to retry, so it gives up with an exception
    // instead of reaching a good upload.
    sim->failUploads(100);
    EXPECT_THROW(io->program(image, 0, 1), QXIOProgramFailedException);
    EXPECT_FALSE(sim->imageRunning());
}

TEST_F(SimTransportTest, WrongImageEndsWithoutSuccess) {
    auto sim = plugSim("kt5-2004", 2004, false);
    auto io = open("kt5-2004");
    // 5000 equal bytes are no image that the instrument accepts. The upload has to end in an
    // exception, and the instrument must not report a running image.
    const Bitstream wrong(true, 2, Bytes(5000, 0x3C));
    EXPECT_THROW(io->program(wrong, 0, 1), QXIOProgramFailedException);
    EXPECT_FALSE(sim->imageRunning());
}

TEST_F(SimTransportTest, SpoiledPacketIsNotDelivered) {
    auto sim = plugSim("kt5-2005", 2005, true);
    auto io = open("kt5-2005");
    ASSERT_TRUE(imageAnswers(*io));
    LogCapture log;
    sim->injectInFault(SimInFault::kNonZeroSpace);
    // The two requests differ only in length, which shows whose answer arrives. If the fault
    // spoils the first answer, the 4-byte block is missing and the 8-byte block is the first one
    // seen.
    io->queueRequestData(kFeatureListAddress, 4);
    io->queueRequestData(kFeatureListAddress, 8);
    io->flush();
    Bytes buffer(64);
    uint32_t address = 0;
    uint32_t length = 0;
    const uint64_t start = io->getTimeOfDayUs();
    do {
        io->readData(&address, &length, buffer.data(), buffer.size(), 500, start);
    } while (length == 4);  // should the fault have hit a streamed packet instead
    // The loop also ends on length 0, so a lost second answer fails here instead of hanging the
    // test.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(address, kFeatureListAddress);
    EXPECT_EQ(log.count("Incorrect space before packetcount"), 1u);
    EXPECT_EQ(io->getMessagesSkipped(), 1u);
}

TEST_F(SimTransportTest, DeviceListFollowsTheRack) {
    auto list = std::make_shared<DeviceList_KT5USB>();
    DeviceList registry;
    registry.addDeviceList({list});
    plugSim("kt5-3001", 3001, true);
    plugSim("kt5-3002", 3002, true);
    registry.update(1, 1);
    ASSERT_EQ(registry.getDeviceUIDs().size(), 2u);
    auto identity = registry.getDeviceId(usbDeviceUid(u"kt5-3002"));
    EXPECT_EQ(identity->getSerialNumber(), 3002u);

    rack_->find("kt5-3001")->unplug();
    registry.update(1, 1);
    const auto uids = registry.getDeviceUIDs();
    // This must be a fatal check, because uids[0] is read right after it.
    ASSERT_EQ(uids.size(), 1u);
    EXPECT_EQ(registry.getSerialNumber(uids[0]), 3002u);
    // The device that stayed plugged in keeps the identity handed out before the update; removing
    // its neighbour must not replace it.
    EXPECT_EQ(registry.getDeviceId(uids[0]), identity);

    // A mute control pipe: left out, logged once.
    auto mute = plugSim("kt5-3003", 3003, true);
    // The control pipe is made to fail before the next update, so the registry never gets to list
    // this device. One entry remains: 3001 is unplugged, 3003 is left out and 3002 stays.
    mute->setIoctlFailure(0, true);
    LogCapture log;
    registry.update(1, 1);
    // The second update meets the same failure again, and the count of 1 below shows that the
    // repeat is not logged.
    registry.update(1, 1);
    EXPECT_EQ(registry.getDeviceUIDs().size(), 1u);
    EXPECT_EQ(log.count("Could not access control pipe of the device."), 1u);
}

}  // namespace
}  // namespace trlab
