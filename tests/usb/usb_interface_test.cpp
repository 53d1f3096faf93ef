/*
 * Drives Interface_USBUMDF and its read and write buffers against a scripted instrument, checking
 * request encoding, device lookup, control requests, bulk transfers and the state left behind by
 * failures. Tests that need a device plug it in before they construct the interface, then open it
 * by path and call attachBuffers() before any bulk transfer. readAsync() and writeAsync() return
 * true when the transfer finished at once; after false, waitAsync() has to complete it. Where log
 * lines matter, a LogCapture is created just before the step under test.
 */
#include "usb/usb_interface.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundations/qx_exception.h"
#include "log_capture.h"
#include "usb_fixture.h"

namespace trlab {
namespace {

using namespace std::chrono_literals;
using test::ControlRequest;
using test::LogCapture;
using Bytes = std::vector<uint8_t>;

class UsbInterfaceTest : public test::UsbFixture {};

TEST_F(UsbInterfaceTest, PipeTimeoutRequestIsHundredNanosecondUnitsLittleEndian) {
    // 2000 ms are 20,000,000 units of 100 ns, which is 0x01312D00, sent with the lowest byte
    // first.
    EXPECT_EQ(Interface_USBUMDF::pipeTimeoutRequest(2000), (Bytes{0x00, 0x2D, 0x31, 0x01}));
    // The function number is shifted left by two bits and added to a fixed base: 0x809 becomes
    // 0x2024, and 0x43224000 + 0x2024 gives 0x43226024.
    EXPECT_EQ(usbControlCode(0x809), 0x43226024u);
    EXPECT_EQ(usbControlCode(0x80D), 0x43226034u);
}

TEST_F(UsbInterfaceTest, EnumeratesAndOpensByExactPath) {
    plug("kt5-b");
    plug("kt5-a");
    Interface_USBUMDF usb;
    // The instruments were plugged in as b, then a, but the list comes back sorted by name.
    EXPECT_EQ(usb.getDeviceList(), (std::vector<DevicePath>{u"kt5-a", u"kt5-b"}));
    usb.openDevice(u"kt5-b");
    EXPECT_TRUE(usb.isOpen());
    usb.closeDevice();
    EXPECT_FALSE(usb.isOpen());
    EXPECT_EQ(usb.writeBuffer(0), nullptr);  // the list's probes need none
    try {
        // This differs from a plugged device only in letter case, so a lookup that ignored case
        // would wrongly succeed.
        usb.openDevice(u"KT5-B");
        FAIL() << "no exception";
    } catch (const QXIOInternalException& e) {
        EXPECT_STREQ(e.what(),
                     "The specified device could not be found. Was it disconnected meanwhile?");
    }
}

TEST_F(UsbInterfaceTest, UnpluggedMemberIsLoggedAndPassedOver) {
    auto& gone = plug("kt5-gone");
    Interface_USBUMDF usb;  // the device information set is taken now
    // The interface already holds the path when the device vanishes. Opening therefore finds the
    // entry but gets no usable handle, which is logged before the exception.
    gone.unplug();
    LogCapture log;
    EXPECT_THROW(usb.openDevice(u"kt5-gone"), QXIOInternalException);
    EXPECT_EQ(log.count("Invalid handle detected. Was the device disconnected?"), 1u);
}

TEST_F(UsbInterfaceTest, ControlRequestSendsBytesAndFillsTheAnswer) {
    auto& fake = plug("kt5-1");
    Interface_USBUMDF usb;
    usb.getDeviceList();
    usb.openDevice(u"kt5-1");
    Bytes answer(8, 0);
    usb.transferIOCTL(IOCTL<usbControlCode(0x808)>({4, 32}), answer);
    // The value sits in the last four of the eight bytes, lowest byte first: 0xD2 + 0x04 * 256 =
    // 210 + 1024 = 1234.
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), (Bytes{0xD2, 0x04, 0, 0}));  // 1234
    Bytes noRequest(8, 0);
    usb.transferIOCTL(IOCTL<usbControlCode(0x806)>({}), noRequest);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, 0x43226020u);
    EXPECT_EQ(requests[0].bytes, (Bytes{4, 32}));
    EXPECT_TRUE(requests[1].bytes.empty());
}

TEST_F(UsbInterfaceTest, HungControlRequestIsLoggedAndCancelledAfterTwoHundredSlices) {
    // Shortens the wait for this test; TearDown() restores it. The logged text still says 2010ms,
    // so that figure does not follow the slice set here.
    setUsbWaitSliceForTesting(1ms);
    auto& fake = plug("kt5-1");
    fake.setOverride([](const ControlRequest&) { return std::optional<Bytes>(Bytes{}); });
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    LogCapture log;
    Bytes answer(8, 0);
    try {
        usb.transferIOCTL(IOCTL<usbControlCode(0x800)>({0}), answer);
        FAIL() << "no exception";
    } catch (const QXIOInternalException& e) {
        // 995 is the Windows code for an aborted operation, so the exception reports the cancelled
        // request.
        EXPECT_STREQ(e.what(), "QXIOException with status code: 995");
    }
    const auto lines = log.matching("Serious fail");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Serious fail. Too long timeout (2010ms) during IOCTL.");
}

TEST_F(UsbInterfaceTest, ShortAnswerThatCompletesAtOnceIsRefused) {
    plug("kt5-1");
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    // The pipe time-out requests complete at once with 8 bytes: one short of 9.
    Bytes answer(9, 0);
    try {
        usb.transferControl(usbControlCode(0x809), Interface_USBUMDF::pipeTimeoutRequest(5),
                            answer);
        FAIL() << "no exception";
    } catch (const QXIOSizeException& e) {
        EXPECT_STREQ(e.what(), "Register read with IOCTL returned not enough data.");
    }
}

TEST_F(UsbInterfaceTest, HungBulkReadIsLoggedAndCancelled) {
    setUsbWaitSliceForTesting(1ms);
    plug("kt5-1");
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    usb.attachBuffers();
    usb.setReadPipeTimeout(0);  // the driver never gives up on its own
    ReadBufferKT5& buffer = usb.readBuffer(0);
    // False means the read is in flight, which the test needs: a read that finished at once would
    // leave waitAsync() nothing to time out on.
    ASSERT_FALSE(buffer.readAsync(512));
    LogCapture log;
    try {
        buffer.waitAsync();
        FAIL() << "no exception";
    } catch (const QXIOInternalException& e) {
        EXPECT_STREQ(e.what(), "Read error 995 during waitAsync().");
    }
    const auto lines = log.matching("Serious fail");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Serious fail. Too long timeout (2010ms) during bulk read.");
    // After the cancel the buffer is idle and empty, so no stale bytes can be taken for data.
    EXPECT_FALSE(buffer.pending());
    EXPECT_EQ(buffer.validBytes(), 0u);
}

TEST_F(UsbInterfaceTest, ControlRequestOnClosedInterfaceFails) {
    Interface_USBUMDF usb;
    Bytes answer(8, 0);
    EXPECT_THROW(usb.transferIOCTL(IOCTL<usbControlCode(0x801)>({}), answer),
                 QXIOInternalException);
}

TEST_F(UsbInterfaceTest, ReadBufferRefusesMisuse) {
    plug("kt5-1");
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    usb.attachBuffers();
    ReadBufferKT5& buffer = usb.readBuffer(0);
    try {
        // One byte above the limit of 0x20000 (131072). The request is refused before a transfer
        // starts, so the buffer is not pending afterwards, and the exact limit is accepted below.
        buffer.readAsync(0x20001);
        FAIL() << "no exception";
    } catch (const QXIOException& e) {
        EXPECT_STREQ(e.what(), "Requested a too large data package.");
    }
    EXPECT_FALSE(buffer.pending());
    EXPECT_FALSE(buffer.readAsync(0x20000));  // nothing waiting: in flight
    try {
        buffer.readAsync(16);
        FAIL() << "no exception";
    } catch (const QXIOException& e) {
        EXPECT_STREQ(e.what(), "Transfer is still pending!");
    }
    // Ends the read that was left in flight, since no data will arrive to complete it.
    buffer.cancelTransfer();
    EXPECT_FALSE(buffer.pending());
    EXPECT_EQ(buffer.validBytes(), 0u);
}

TEST_F(UsbInterfaceTest, ClosingFromAnotherThreadDropsItsPendingRead) {
    plug("kt5-1");
    auto usb = std::make_unique<Interface_USBUMDF>();
    usb->openDevice(u"kt5-1");
    usb->attachBuffers();
    // The thread that issued the read has ended before closeDevice() runs, so the cancel has to
    // reach a transfer that the closing thread did not start.
    std::thread([&] { EXPECT_FALSE(usb->readBuffer(1).readAsync(0x20000)); }).join();
    LogCapture log;
    usb->closeDevice();
    // The buffer object can still be queried after closing; only its transfer is gone.
    EXPECT_FALSE(usb->readBuffer(1).pending());
    EXPECT_EQ(log.count("Could not cancel all transfers."), 0u);
    usb.reset();
}

TEST_F(UsbInterfaceTest, ReadCollectsWhatArrivedAndKeepsPartialBytesOnTimeout) {
    auto& fake = plug("kt5-1");
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    usb.attachBuffers();
    usb.setReadPipeTimeout(100);
    ReadBufferKT5& buffer = usb.readBuffer(0);

    const Bytes payload(4096, 0x5A);
    fake.sendIn(payload);
    if (!buffer.readAsync(0x20000)) {
        buffer.waitAsync();
    }
    EXPECT_EQ(buffer.validBytes(), 4096u);

    // A transfer that breaks off after 100 of 200 bytes: the read times out with them.
    Bytes frame = {201, 0, 0, 0, 0x82};
    // The length field says 201, which is the 0x82 byte plus 200 bytes of payload. Only 100
    // follow, so the transfer stays incomplete until the pipe's 100 ms time-out.
    frame.insert(frame.end(), 100, 0x33);
    fake.sendRaw(frame);
    // Lets go of the 4096 bytes of the first read, so that the 100 counted below belong to the
    // second one alone.
    buffer.consume();
    try {
        if (!buffer.readAsync(0x20000)) {
            buffer.waitAsync();
        }
        FAIL() << "no exception";
    } catch (const QXIOTimeoutException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Read timeout during"));
    }
    // Unlike a cancelled read, a timed-out one keeps what arrived: 100 bytes, with index 99 the
    // last.
    EXPECT_EQ(buffer.validBytes(), 100u);
    EXPECT_EQ(buffer.begin()[99], 0x33);
    EXPECT_FALSE(buffer.pending());
}

TEST_F(UsbInterfaceTest, WriteBufferSendsQueuedAndCallerBytes) {
    auto& fake = plug("kt5-1");
    Interface_USBUMDF usb;
    usb.openDevice(u"kt5-1");
    usb.attachBuffers();
    WriteBufferKT5& buffer = *usb.writeBuffer(0);
    buffer.data() = {1, 2, 3};
    if (!buffer.writeAsync()) {
        buffer.waitAsync();
    }
    // The queued bytes are gone once they are sent, so the next write cannot repeat them.
    EXPECT_TRUE(buffer.data().empty());
    const Bytes direct = {4, 5};
    if (!buffer.writeAsync(direct.data(), direct.size())) {
        buffer.waitAsync();
    }
    buffer.waitAsync();  // idle: nothing happens
    // Waits until the instrument has all 3 + 2 bytes before the stream is compared, which also
    // proves that the two writes arrived in order.
    ASSERT_TRUE(fake.waitForOut(5));
    EXPECT_EQ(fake.outStream(), (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace trlab
