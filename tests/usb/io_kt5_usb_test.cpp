/*
 * Drives the KT5 I/O object over the real USB transport against a scripted instrument and checks
 * both ends: what the instrument received, and what the caller got back or saw thrown. The usual
 * path is plug() for a fake, open() for the I/O object, whose constructor already sends control
 * requests and uploads a zero image, then a call under test. Tests that count requests or OUT
 * bytes therefore clear the fake's records after open(), while upload counts keep the zero image
 * as entry 0. Overrides replace the fake's model answers, sendIn() supplies IN packets, and
 * LogCapture collects the messages of faults that do not throw.
 */
#include "usb/io_kt5_usb.h"

#include <gtest/gtest.h>

#include "foundations/qx_exception.h"
#include "log_capture.h"
#include "usb/embedded_blob.h"
#include "usb_fixture.h"

namespace trlab {
namespace {

using test::ControlRequest;
using test::inPacket;
using test::LogCapture;
using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Lays words out lowest byte first, as the OUT stream carries them: 0x5A47 becomes 47 5A 00 00, so
// the sync bytes "GZ" come first.
Bytes le32(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return out;
}

// A test must call plug() before open(), because the constructor of the I/O object already talks
// to the instrument and throws when the device is missing.
class IOKT5USBTest : public test::UsbFixture {
  protected:
    // Replaces identity_ on each call and keeps one reference to it, so a test can see through the
    // use count that the I/O object holds the other.
    std::unique_ptr<IOKT5_USB> open(const std::string& name = "kt5-1") {
        identity_ = std::make_shared<DeviceID_KT5USB>(toDevicePath(name));
        auto io = std::make_unique<IOKT5_USB>(identity_);
        return io;
    }
    // The start values are ones no test expects, so a result of 0 shows that readData wrote it and
    // did not just leave the fields alone.
    struct Block {
        uint32_t address = 0xFFFFFFFF;
        uint32_t length = 0xFFFFFFFF;
        Bytes data;
    };
    // Takes the time-out's start mark at the moment of the call. The copy is cut to maxBytes, so a
    // length still at 0xFFFFFFFF cannot run past the buffer.
    Block read(IOKT5_USB& io, uint32_t timeoutMs = 500, uint32_t maxBytes = 0x80000) {
        Block b;
        Bytes buffer(maxBytes);
        io.readData(&b.address, &b.length, buffer.data(), maxBytes, timeoutMs, io.getTimeOfDayUs());
        b.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(b.length, maxBytes));
        return b;
    }
    std::shared_ptr<DeviceID_KT5USB> identity_;
};

TEST_F(IOKT5USBTest, ConstructionRunsTheBringUpSequence) {
    auto& fake = plug("kt5-1");
    fake.setSerial(0x01020304);
    fake.setPartNumber(0x0A0B0C0D);
    auto io = open();
    // The order matters as much as the content. The drain (statistic 6, dummy read, statistic 6)
    // lies between lockIn 1 and lockIn 0, and all of it happens while the vendor reset is still 1.
    // The start request carries the upload length in three bytes, lowest first: 00 10 00 is
    // 0x1000, the 4096 zero bytes checked below.
    const std::vector<std::pair<uint32_t, Bytes>> expected = {
        {test::kIoVendorReset, {1}},      {test::kIoGetVersions, {}},
        {test::kIoReadRegister, {4, 32}}, {test::kIoReadRegister, {4, 36}},
        {test::kIoReadRegister, {4, 40}}, {test::kIoLockIn, {1}},
        {test::kIoGetStats, {6}},         {test::kIoDummyRead, {}},
        {test::kIoGetStats, {6}},         {test::kIoLockIn, {0}},
        {test::kIoVendorReset, {0}},      {test::kIoStartProgram, {0x00, 0x10, 0x00, 1}},
        {test::kIoGetConfigStatus, {}},
    };
    const auto requests = fake.requests();
    // Must stop the test on a mismatch, since the loop indexes requests by the expected count.
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].code, expected[i].first) << i;
        EXPECT_EQ(requests[i].bytes, expected[i].second) << i;
    }
    // The zero image went up; its missing success bit is accepted quietly.
    const auto uploads = fake.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0], Bytes(4096, 0));

    EXPECT_EQ(io->getSerialNumber(), 0x01020304u);
    const UsbDeviceInfo info = io->getDeviceInfo();
    EXPECT_EQ(info.partNumber, 0x0A0B0C0Du);
    EXPECT_EQ(info.version, (std::array<uint8_t, 4>{3, 7, 0x11, 0x22}));
    EXPECT_EQ(info.register40, (std::array<uint8_t, 4>{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(identity_.use_count(), 2);  // the I/O object holds its identity
}

TEST_F(IOKT5USBTest, ConstructionFailsForAMissingDevice) {
    EXPECT_THROW(open("kt5-none"), QXIOInternalException);
}

TEST_F(IOKT5USBTest, ControlRequestsDecodeTheirAnswers) {
    auto& fake = plug("kt5-1");
    auto io = open();
    fake.clearRequests();
    // Byte 1 of an answer is the failure mark and stays 0 here. The fields differ in byte order:
    // pending bytes 34 12 read as 0x1234 with the low byte first, whereas the statistic 12 34 and
    // the version word 56 78 have the high byte first. Codes not listed fall through to the fake's
    // model, which supplies serial 1234 and the register bytes.
    fake.setOverride([](const ControlRequest& r) -> std::optional<Bytes> {
        switch (r.code) {
            case test::kIoGetConfigStatus:
                return Bytes{0, 0, 0x88, 0x34, 0x12, 0, 0, 0x02};
            case test::kIoGetStats:
                return Bytes{0, 0, 0xB5, 0x12, 0x34, 0, 0, 0};
            case test::kIoGetVersions:
                return Bytes{0, 0, 1, 2, 3, 4, 0x56, 0x78};
            default:
                return std::nullopt;
        }
    });
    const ConfigStatus status = io->getConfigStatus();
    EXPECT_EQ(status.pendingBytes, 0x1234u);
    EXPECT_EQ(status.picFlags, 0x88u);
    EXPECT_EQ(status.configFlags, 0x02u);
    const DeviceStats stats = io->getStats(0x86);
    EXPECT_EQ(stats.raw, 0xB5);
    EXPECT_EQ(stats.count, 3);
    EXPECT_EQ(stats.value, 0x1234);
    const Version version = io->getVersions();
    EXPECT_EQ(version.firmwareMajor, 3u);
    EXPECT_EQ(version.word67, 0x5678u);
    EXPECT_EQ(io->getQXValue(0), 1234u);
    // Six 16-bit words are 12 bytes, fetched as three reads of 4 bytes at 16, 20 and 24. The words
    // are put together low byte first: 0x10 and 0x11 at addresses 16 and 17 give 0x1110.
    std::vector<uint16_t> words(6);
    io->readRegister(16, words);
    EXPECT_EQ(words[0], 0x1110);
    EXPECT_EQ(words[5], 0x1B1A);
    // The order follows the calls above: configuration status, statistic, versions, serial, then
    // the three register reads at index 4 to 6.
    const auto requests = fake.requests();
    EXPECT_EQ(requests[1].bytes, Bytes{0x06});  // statistic index with bit 7 cleared
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[4].bytes, (Bytes{4, 16}));
    EXPECT_EQ(requests[5].bytes, (Bytes{4, 20}));
    EXPECT_EQ(requests[6].bytes, (Bytes{4, 24}));
}

TEST_F(IOKT5USBTest, FailedControlRequestsThrowTheirMessages) {
    auto& fake = plug("kt5-1");
    auto io = open();
    // A 1 in byte 1 marks the request as failed. It is set only after open(), because the bring-up
    // sends some of the same requests.
    fake.setOverride([](const ControlRequest&) {
        return std::optional<Bytes>(Bytes{0, 1, 0, 0, 0, 0, 0, 0});
    });
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    std::vector<uint8_t> bytes(4);
    // lockIn and getConfigStatus throw without a text of their own, so what() gives the class
    // name. The exception type is the same for all cases, which is why the text is compared.
    const std::vector<Case> cases = {
        {[&] { io->getVersions(); }, "The IOCTL for getting the version data failed."},
        {[&] { io->reset(1); }, "The IOCTL reset failed."},
        {[&] { io->getStats(1); }, "The IOCTL for getting the device statistic failed."},
        {[&] { io->readRegister(32, bytes); }, "The IOCTL for reading device registers failed."},
        {[&] { io->clearPipe(0); }, "The IOCTL for clearing the USB bulk pipes failed."},
        {[&] { io->lockIn(1); }, "QXIOInternalException"},
        {[&] { io->getConfigStatus(); }, "QXIOInternalException"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const QXIOInternalException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(IOKT5USBTest, OutStreamFramesWritesAndReadRequests) {
    auto& fake = plug("kt5-1");
    auto io = open();
    fake.clearOutStream();
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The address loses its two low bits (0x1003 becomes 0x1000), and bit 0 of the length word
    // marks a write, so 8 goes out as 9.
    io->queueWriteBegin(0x1003, 8);
    io->queueWriteData(payload.data(), 3);
    io->queueWriteData(payload.data() + 3, 7);  // two bytes more than announced: dropped
    io->queueRequestData(0x08020000, 4);
    // Address and length are both rounded down to a multiple of 4: 0x08020002 becomes 0x08020000
    // and 7 becomes 4. Bit 0 of the length word stays clear, which tells a read request from a
    // write.
    io->queueRequestData(0x08020002, 7);
    io->flush();
    const Bytes expected =
        concat({le32({0x5A47, 9, 0x1000}), Bytes(payload.begin(), payload.begin() + 8),
                le32({0x5A47, 4, 0x08020000}), le32({0x5A47, 4, 0x08020000})});
    ASSERT_TRUE(fake.waitForOut(expected.size()));
    EXPECT_EQ(fake.outStream(), expected);
    EXPECT_EQ(io->getBytesWritten(), 0u);  // flushed bytes are not counted
}

TEST_F(IOKT5USBTest, OutStreamRefusesWrongOrder) {
    plug("kt5-1");
    auto io = open();
    const uint8_t byte = 0;
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // No write has begun yet, so there is no packet for the data to belong to.
    EXPECT_THROW(io->queueWriteData(&byte, 1), QXIOInternalException);
    // This packet stays open through all the cases below; each refused call must leave its 4
    // announced bytes still outstanding.
    io->queueWriteBegin(0x10, 4);
    const std::vector<Case> cases = {
        {[&] { io->queueWriteBegin(0x10, 4); },
         "Wrong state of WR state engine during write begin."},
        {[&] { io->queueRequestData(0x10, 4); },
         "Wrong state of WR state engine during queing data request."},
        {[&] { io->queueWriteData(nullptr, 4); }, "Detected a NULL pointer during WR."},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const QXIOInternalException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const uint8_t word[4] = {};
    io->queueWriteData(word, 4);  // the packet in progress is still intact
    // Passes only if the 4 bytes above closed the packet; with a write still open it would throw
    // as in the second case.
    io->queueRequestData(0x10, 4);
}

TEST_F(IOKT5USBTest, LargeWritesBypassTheBufferInWholeBuffers) {
    auto& fake = plug("kt5-1");
    auto io = open();
    fake.clearOutStream();
    Bytes payload(40000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 13);
    }
    // With buffers of 16384 bytes, the 12-byte header leaves room for 16372 payload bytes in the
    // first. The next 16384 go out directly, and 40000 - 16372 - 16384 = 7244 bytes wait for
    // flush().
    io->queueWriteBegin(0x2000, 40000);
    io->queueWriteData(payload.data(), 40000);
    // The header filled the first buffer up (sent by flush), one whole buffer went straight
    // from the caller's data (counted), the rest waits.
    ASSERT_TRUE(fake.waitForOut(32768));
    EXPECT_EQ(fake.outStream().size(), 32768u);
    EXPECT_EQ(io->getBytesWritten(), 16384u);
    io->flush();
    const Bytes expected = concat({le32({0x5A47, 40001, 0x2000}), payload});
    ASSERT_TRUE(fake.waitForOut(expected.size()));
    EXPECT_EQ(fake.outStream(), expected);
}

TEST_F(IOKT5USBTest, ReadDataReturnsBlocks) {
    auto& fake = plug("kt5-1");
    auto io = open();
    const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes b = {9, 10, 11, 12};
    // The two zero bytes are needed: the decoder completes a packet only once it has seen the word
    // after its counter. Without them the packet would be held back until more bytes arrive.
    fake.sendIn(concat({inPacket(0x100, a, 10), Bytes{0, 0}}));
    Block block = read(*io);
    EXPECT_EQ(block.address, 0x100u);
    EXPECT_EQ(block.data, a);

    // A continued packet and its follower form one block at the first address.
    fake.sendIn(concat({inPacket(0x200, a, 11, 1), inPacket(0x208, b, 12), Bytes{0, 0}}));
    block = read(*io);
    EXPECT_EQ(block.address, 0x200u);
    EXPECT_EQ(block.data, concat({a, b}));

    // A first packet flagged "not for the reader" is passed over.
    fake.sendIn(concat({inPacket(0x300, a, 13, 2), Bytes{0, 0}}));
    block = read(*io);
    EXPECT_EQ(block.address, 0u);
    EXPECT_EQ(block.length, 0u);

    // A packet dropped for framing never reaches the reader; the next good one does.
    LogCapture log;
    // The second counter is 0 because the decoder expects 0 after a bad space word; 15 would be
    // logged as a wrong count.
    fake.sendIn(concat({inPacket(0x400, a, 14, 0, 0x5555), inPacket(0x500, b, 0), Bytes{0, 0}}));
    block = read(*io);
    EXPECT_EQ(block.address, 0x500u);
    EXPECT_EQ(block.data, b);
    EXPECT_EQ(log.count("Incorrect space before packetcount"), 1u);
    EXPECT_EQ(io->getMessagesSkipped(), 1u);
    // The dropped packet counts up to its space word; its counter is searched over.
    EXPECT_EQ(io->getBytesRead(), (16u + 8) + (16 + 8 + 16 + 4) + (16 + 8) + (14 + 8) + (16 + 4));
}

TEST_F(IOKT5USBTest, ReadDataGivesUpOnSilenceAndOnShortBuffers) {
    auto& fake = plug("kt5-1");
    auto io = open();
    Block block = read(*io, 50);
    EXPECT_EQ(block.address, 0u);
    EXPECT_EQ(block.length, 0u);

    // Without a destination the payload is only counted (the image probe reads this way). The
    // data is there: the call returns as soon as it comes, however long a busy machine takes.
    fake.sendIn(concat({inPacket(0x700, Bytes(64, 7), 1), Bytes{0, 0}}));
    uint32_t address = 0;
    uint32_t length = 0;
    io->readData(&address, &length, nullptr, 0, 30000, io->getTimeOfDayUs());
    EXPECT_EQ(address, 0x700u);
    EXPECT_EQ(length, 64u);

    fake.sendIn(concat({inPacket(0x600, Bytes(64, 7), 2), Bytes{0, 0}}));
    try {
        // 64 bytes of room do not suffice for 64 bytes of data, since the decoder wants one byte
        // to spare.
        read(*io, 30000, 64);
        FAIL() << "no exception";
    } catch (const QXIOInternalException& e) {
        EXPECT_STREQ(e.what(), "Too small write buffer.");
    }
}

// The clock restarts at 0 at midnight, so a start mark larger than the present time means that a
// day has passed over. In the second case 100 ms remain before midnight and 50 ms follow, which
// makes 150 ms.
TEST(IOKT5USBTime, ElapsedTimeCountsAcrossMidnight) {
    constexpr uint64_t kDay = IOKT5_USB::kMicrosecondsPerDay;
    EXPECT_EQ(IOKT5_USB::elapsedUs(200'000, 50'000), 150'000u);
    EXPECT_EQ(IOKT5_USB::elapsedUs(50'000, kDay - 100'000), 150'000u);
    EXPECT_EQ(IOKT5_USB::elapsedUs(7, 7), 0u);
}

TEST_F(IOKT5USBTest, ReadDataTimeOutCountsFromTheCallersMark) {
    auto& fake = plug("kt5-1");
    auto io = open();
    // A clock that has already passed the budget: a pass without data ends the call, even
    // while reads keep bringing bytes that hold no packet.
    uint64_t now = IOKT5_USB::kMicrosecondsPerDay - 100'000;
    // Captured by reference, so the assignment to now below moves the clock the I/O object reads.
    io->setTimeOfDaySource([&] { return now; });
    const uint64_t start = now;
    now = 150'000;  // past midnight, 250 ms later
    // 0x11 is not the sync byte 0x47, so the decoder finds no packet in these bytes.
    fake.sendIn(Bytes(64, 0x11));
    uint32_t address = 1;
    uint32_t length = 1;
    io->readData(&address, &length, nullptr, 0, 200, start);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(IOKT5USBTest, DrainedBytesAreNeverDecoded) {
    auto& fake = plug("kt5-1");
    auto io = open();
    fake.setDrainCount(1);
    // Sent before the drain. If it were left in the pipe or in the decoder, the read below would
    // return address 0x111 first.
    fake.sendIn(concat({inPacket(0x111, {1, 2, 3, 4}, 1), Bytes{0, 0}}));
    io->drainReadPipe();
    fake.sendIn(concat({inPacket(0x222, {5, 6, 7, 8}, 2), Bytes{0, 0}}));
    const Block block = read(*io);
    EXPECT_EQ(block.address, 0x222u);
    EXPECT_EQ(block.data, (Bytes{5, 6, 7, 8}));
}

TEST_F(IOKT5USBTest, ResyncTakesTheNextCounterAsReference) {
    auto& fake = plug("kt5-1");
    auto io = open();
    LogCapture log;
    fake.sendIn(concat({inPacket(0x10, {}, 100), Bytes{0, 0}}));
    read(*io);
    // Without this call the counter 7 would be checked against 101, the successor of 100, and
    // logged as incorrect.
    io->resyncPacketCount();
    fake.sendIn(concat({inPacket(0x10, {}, 7), Bytes{0, 0}}));
    read(*io);
    EXPECT_EQ(log.count("Incorrect packet count"), 0u);
    EXPECT_EQ(log.count("Synchronized package count again."), 1u);
}

TEST_F(IOKT5USBTest, ProgramUploadsTheBitReversedEmbeddedImage) {
    auto& fake = plug("kt5-1");
    auto io = open();
    const EmbeddedBlob* blob = findEmbeddedBlob("bitstream");
    ASSERT_TRUE(blob != nullptr && blob->valid());
    Bitstream image(false, 2);
    image.configure(blob->data(), blob->length());
    fake.clearRequests();
    io->program(image, 0, 1);
    const auto uploads = fake.uploads();
    // Entry 0 is the zero image of the bring-up; clearRequests() does not remove it.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1], image.image());
    const auto requests = fake.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, test::kIoStartProgram);
    EXPECT_EQ(requests[0].bytes, (Bytes{0xD4, 0x59, 0x16, 0}));  // 1 464 788, flag 0
}

TEST_F(IOKT5USBTest, ProgramOutcomes) {
    // uploads counts the attempts of program() alone. crcLines is the number of logged CRC errors
    // and also the number of reset(1) requests expected.
    struct Case {
        const char* name;
        std::vector<uint8_t> picFlags;
        bool throws;
        size_t uploads;
        size_t crcLines;
    };
    // In the flags, 0x08 is INIT and 0x80 is success. A missing INIT is a CRC error and is retried
    // up to three times, so the fourth failed upload throws without another log line. INIT without
    // success gets one retry. Six zeros are queued although four are used, because an empty queue
    // makes the fake report 0x88.
    const std::vector<Case> cases = {
        {"success", {0x88}, false, 1, 0},
        {"CRC error, then success", {0x00, 0x00, 0x88}, false, 3, 2},
        {"CRC error for ever", {0, 0, 0, 0, 0, 0}, true, 4, 3},
        {"INIT without success, then success", {0x08, 0x88}, false, 2, 0},
        {"INIT without success twice", {0x08, 0x08}, true, 2, 0},
    };
    // The content must not be all zeros: the fake takes a queued outcome only for a non-zero
    // image.
    const Bitstream image(true, 2, Bytes(3000, 0x5A));
    // A fresh instrument for each case keeps uploads and unused outcomes of one case out of the
    // next.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& fake = plug("kt5-" + std::to_string(index++));
        auto io = open(fake.name());
        fake.queueProgramOutcomes(c.picFlags);
        fake.clearRequests();
        LogCapture log;
        if (c.throws) {
            EXPECT_THROW(io->program(image, 0, 1), QXIOProgramFailedException);
        } else {
            io->program(image, 0, 1);
        }
        // Takes off the zero image uploaded by the constructor.
        EXPECT_EQ(fake.uploads().size() - 1, c.uploads);
        EXPECT_EQ(log.count("Detected a missing CONFIG_STATUS_BIT_INIT which indicates a CRC "
                            "error during programming (PIC flags 0x00). Will retry calibration."),
                  c.crcLines);
        size_t resets = 0;
        for (const auto& r : fake.requests()) {
            resets += r.code == test::kIoReset && r.bytes == Bytes{1};
        }
        EXPECT_EQ(resets, c.crcLines);
    }
}

TEST_F(IOKT5USBTest, ProgramFillsPendingBytesAndReportsStatusFailures) {
    auto& fake = plug("kt5-1");
    auto io = open();
    int statusCalls = 0;
    // Installed after open(), so the status request of the bring-up does not advance statusCalls.
    fake.setOverride([&](const ControlRequest& r) -> std::optional<Bytes> {
        if (r.code != test::kIoGetConfigStatus) {
            return std::nullopt;
        }
        // Busy with 1500 bytes still wanted, then 300, then done.
        switch (++statusCalls) {
            case 1:
                // Bytes 3 and 4 hold the pending count, low byte first: DC 05 is 0x05DC = 1500,
                // and 2C 01 below is 300. The 0x02 in byte 7 keeps program() polling.
                return Bytes{0, 0, 0, 0xDC, 0x05, 0, 0, 0x02};
            case 2:
                return Bytes{0, 0, 0, 0x2C, 0x01, 0, 0, 0x02};
            default:
                return Bytes{0, 0, 0x88, 0, 0, 0, 0, 0};
        }
    });
    const Bitstream image(true, 2, Bytes(100, 0x11));
    fake.clearOutStream();
    io->program(image, 0, 1);
    const auto uploads = fake.uploads();
    // The fill bytes follow the image; the fake counts only the announced image.
    ASSERT_TRUE(fake.waitForOut(1024 + 300));
    // One status answer is served with at most 1024 zero bytes, so the 1500 wanted first bring
    // 1024 and the second answer brings its full 300, 1324 in all.
    EXPECT_EQ(fake.outStream(), Bytes(1024 + 300, 0));

    // Now the status request itself fails. program() must log that once and end with its own
    // exception type.
    fake.setOverride([](const ControlRequest& r) -> std::optional<Bytes> {
        if (r.code == test::kIoGetConfigStatus) {
            return Bytes{0, 1, 0, 0, 0, 0, 0, 0};
        }
        return std::nullopt;
    });
    LogCapture log;
    EXPECT_THROW(io->program(image, 0, 1), QXIOProgramFailedException);
    EXPECT_EQ(log.count("getConfigStatus after programming failed."), 1u);
}

}  // namespace
}  // namespace trlab
