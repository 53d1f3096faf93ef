#include "platform/usb_driver.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/thread_priority.h"
#include "platform/thread_start.h"
#include "usb_test_peer.h"

namespace trlab {
namespace {

using namespace std::chrono_literals;
using test::PeerFrame;
using test::UsbTestPeer;

constexpr uint32_t kGetVersions = 0x43226004;
constexpr uint32_t kReadRegister = 0x43226020;

// Sets the IN-pipe time-out through the driver's own IOCTL (100 ns units).
void setReadTimeout(UsbDeviceFile& file, uint32_t ms) {
    const uint32_t units = ms * 10000;
    const uint8_t req[4] = {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
                            static_cast<uint8_t>(units >> 16), static_cast<uint8_t>(units >> 24)};
    uint8_t answer[8];
    uint32_t n = 0;
    UsbOverlapped ov;
    ASSERT_EQ(file.deviceIoControl(kUsbIoctlSetReadPipeTimeout, req, 4, answer, 8, &n, ov),
              kUsbSuccess);
}

TEST(UsbDriver, IoctlGoesPendingAndCompletesWithTheAnswer) {
    UsbTestPeer peer;
    const uint8_t req[2] = {4, 32};
    uint8_t answer[8] = {};
    uint32_t n = 0;
    UsbOverlapped ov;
    ASSERT_EQ(peer.file().deviceIoControl(kReadRegister, req, 2, answer, 8, &n, ov),
              kUsbErrorIoPending);
    EXPECT_TRUE(ov.pending());
    EXPECT_FALSE(ov.wait(10ms));

    PeerFrame f;
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.type, UsbFrameType::kIoctl);
    EXPECT_EQ(f.code, kReadRegister);
    EXPECT_EQ(f.bytes, (std::vector<uint8_t>{4, 32}));

    peer.answer(kReadRegister, {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
    ASSERT_TRUE(ov.wait(2000ms));
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(answer[4], 0x11);
    EXPECT_EQ(answer[7], 0x44);
}

TEST(UsbDriver, ShortAndLongIoctlAnswersReportWhatFits) {
    UsbTestPeer peer;
    struct Case {
        std::vector<uint8_t> sent;
        uint32_t expected;
    };
    for (const Case& c : {Case{{1, 2, 3, 4, 5, 6, 7}, 7}, Case{std::vector<uint8_t>(12, 9), 8}}) {
        uint8_t answer[8] = {};
        UsbOverlapped ov;
        ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, nullptr, ov),
                  kUsbErrorIoPending);
        PeerFrame f;
        ASSERT_TRUE(peer.nextFrame(f));
        EXPECT_TRUE(f.bytes.empty());
        peer.answer(kGetVersions, c.sent);
        uint32_t n = 0;
        EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbSuccess);
        EXPECT_EQ(n, c.expected);
        EXPECT_EQ(answer[0], c.sent[0]);
    }
}

TEST(UsbDriver, PipeTimeoutIoctlsCompleteAtOnceInTheDriver) {
    UsbTestPeer peer;
    EXPECT_EQ(peer.file().readPipeTimeout(), 2000ms);
    // 2000 ms is 20,000,000 units of 100 ns: bytes 00 2D 31 01.
    const uint8_t req[4] = {0x00, 0x2D, 0x31, 0x01};
    uint8_t answer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t n = 0;
    UsbOverlapped ov;
    EXPECT_EQ(peer.file().deviceIoControl(kUsbIoctlSetWritePipeTimeout, req, 4, answer, 8, &n, ov),
              kUsbSuccess);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(answer[1], 0);
    EXPECT_FALSE(ov.pending());
    EXPECT_EQ(peer.file().writePipeTimeout(), 2000ms);
    setReadTimeout(peer.file(), 200);
    EXPECT_EQ(peer.file().readPipeTimeout(), 200ms);
    // Nothing reached the instrument: the first frame it sees is the next real request.
    peer.answer(kGetVersions, {});  // unsolicited answers are ignored
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, &n, ov),
              kUsbErrorIoPending);
    PeerFrame f;
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.code, kGetVersions);
}

TEST(UsbDriver, CancelledIoctlDropsItsLateAnswer) {
    UsbTestPeer peer;
    uint8_t first[8] = {};
    uint8_t second[8] = {};
    UsbOverlapped ov1;
    UsbOverlapped ov2;
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, first, 8, nullptr, ov1),
              kUsbErrorIoPending);
    EXPECT_EQ(peer.file().cancelIo(), kUsbSuccess);
    uint32_t n = 99;
    EXPECT_EQ(peer.file().getOverlappedResult(ov1, &n, true), kUsbErrorOperationAborted);
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, second, 8, nullptr, ov2),
              kUsbErrorIoPending);
    peer.answer(kGetVersions, {0, 0, 1, 1, 1, 1, 1, 1});
    peer.answer(kGetVersions, {0, 0, 2, 2, 2, 2, 2, 2});
    EXPECT_EQ(peer.file().getOverlappedResult(ov2, &n, true), kUsbSuccess);
    EXPECT_EQ(second[2], 2);
    EXPECT_EQ(first[2], 0);
}

TEST(UsbDriver, ReadCompletesAtTheEndOfTheDevicesTransfer) {
    UsbTestPeer peer;
    std::vector<uint8_t> buf(0x20000);
    UsbOverlapped ov;
    uint32_t n = 0;
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), &n, ov), kUsbErrorIoPending);
    peer.sendIn(std::vector<uint8_t>(4096, 0xAB));
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(buf[4095], 0xAB);

    // Data that arrived before the read: the read completes at once, taking whole transfers
    // up to its size.
    peer.sendIn({1, 2, 3});
    peer.sendIn({4, 5});
    peer.sendIn({6, 7, 8, 9});
    for (int i = 0; i < 2000 && peer.file().inBytesWaiting() < 9; ++i) {
        std::this_thread::sleep_for(1ms);  // until the I/O thread has taken the frames in
    }
    ASSERT_EQ(peer.file().inBytesWaiting(), 9u);
    uint8_t small[4];
    ASSERT_EQ(peer.file().readFile(small, 4, &n, ov), kUsbSuccess);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(small[3], 4);
    ASSERT_EQ(peer.file().readFile(small, 4, &n, ov), kUsbSuccess);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(small[0], 5);
    EXPECT_EQ(small[3], 8);
    ASSERT_EQ(peer.file().readFile(small, 4, &n, ov), kUsbSuccess);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(small[0], 9);
}

// Transfers that wait in the driver come back whole and unmixed, round after round, while
// the buffers of the ones taken are used again for the next (larger and smaller ones), all
// within what the driver reads ahead.
TEST(UsbDriver, TransfersBufferedBeforeTheReadsComeBackWhole) {
    UsbTestPeer peer;
    const std::vector<size_t> sizes = {300000, 5, 400000, 70000, 1, 200000, 4096};
    ASSERT_LT(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), UsbDeviceFile::kInReadAhead);
    for (int round = 0; round < 3; ++round) {
        size_t total = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Each transfer has a pattern of its own, so a stray byte of another shows.
            std::vector<uint8_t> bytes(sizes[(i + round) % sizes.size()]);
            for (size_t k = 0; k < bytes.size(); ++k) {
                bytes[k] = static_cast<uint8_t>(k * 7 + i * 31 + round);
            }
            peer.sendIn(bytes);
            total += bytes.size();
        }
        for (int i = 0; i < 5000 && peer.file().inBytesWaiting() < total; ++i) {
            std::this_thread::sleep_for(1ms);  // until the I/O thread has taken the frames in
        }
        ASSERT_EQ(peer.file().inBytesWaiting(), total) << "round " << round;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const size_t size = sizes[(i + round) % sizes.size()];
            // A read takes whole transfers up to its size: one the size of each transfer
            // ends on its boundary. The byte after it shows a write past the read.
            std::vector<uint8_t> buf(size + 1, 0xEE);
            UsbOverlapped ov;
            uint32_t n = 0;
            ASSERT_EQ(peer.file().readFile(buf.data(), size, &n, ov), kUsbSuccess);
            ASSERT_EQ(n, size) << "round " << round << ", transfer " << i;
            for (size_t k = 0; k < size; ++k) {
                ASSERT_EQ(buf[k], static_cast<uint8_t>(k * 7 + i * 31 + round))
                    << "round " << round << ", transfer " << i << ", byte " << k;
            }
            EXPECT_EQ(buf[size], 0xEE);
        }
        EXPECT_EQ(peer.file().inBytesWaiting(), 0u);
    }
}

// When the host stops collecting, the driver stops reading the instrument: it keeps what it
// reads ahead and leaves the rest in the instrument, reads on only to let a control request's
// answer through, and hands every transfer over whole and in order once reads come again,
// whatever its size against the read-ahead and the reads.
TEST(UsbDriver, WhenTheHostStopsCollectingTheDriverStopsReadingAndNeverCutsATransfer) {
    UsbTestPeer peer;
    constexpr size_t kReadAhead = UsbDeviceFile::kInReadAhead;
    const std::vector<size_t> sizes = {kReadAhead + 3,     1,   65536,  700001, 4,
                                       2 * kReadAhead,     129, 131072, 65535,  kReadAhead - 1,
                                       3 * kReadAhead + 17};
    const auto byteOf = [](size_t transfer, size_t k) {
        return static_cast<uint8_t>(k * 13 + transfer * 101 + (k >> 16));
    };
    const size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
    std::atomic<bool> allSent{false};
    std::atomic<bool> answerNow{false};
    std::thread instrument([&] {
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> bytes(sizes[i]);
            for (size_t k = 0; k < bytes.size(); ++k) {
                bytes[k] = byteOf(i, k);
            }
            peer.sendIn(bytes);
        }
        allSent = true;
        while (!answerNow) {
            std::this_thread::sleep_for(1ms);
        }
        peer.answer(kGetVersions, {0, 0, 1, 2, 3, 4, 5, 6});
    });

    // Nobody reads: once the driver holds its read-ahead and the connection is full, the
    // instrument cannot send the rest.
    const auto connectionFull = [&] {
        pollfd p{peer.fd(), POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    };
    for (int i = 0; i < 5000 && !(peer.file().inBytesWaiting() >= kReadAhead && connectionFull());
         ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(connectionFull());
    EXPECT_GE(peer.file().inBytesWaiting(), kReadAhead);
    EXPECT_LE(peer.file().inBytesWaiting(), kReadAhead + (64u << 10));
    EXPECT_FALSE(allSent);

    // A control request's answer comes behind all the rest: the driver reads on to let it
    // through, and keeps all it reads.
    std::array<uint8_t, 8> answer{};
    uint32_t n = 0;
    UsbOverlapped ov;
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer.data(), 8, &n, ov),
              kUsbErrorIoPending);
    PeerFrame request;
    ASSERT_TRUE(peer.nextFrame(request));
    EXPECT_EQ(request.code, kGetVersions);
    answerNow = true;
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbSuccess);
    EXPECT_EQ(answer, (std::array<uint8_t, 8>{0, 0, 1, 2, 3, 4, 5, 6}));
    instrument.join();
    EXPECT_EQ(peer.file().inBytesWaiting(), total) << "nothing dropped";

    // Reads of the transport's size take every byte in order; each ends when it is full or
    // at the end of a transfer.
    std::vector<uint8_t> buf(0x20000);
    size_t transfer = 0;
    size_t offset = 0;
    while (transfer < sizes.size()) {
        UsbOverlapped rov;
        uint32_t r = 0;
        UsbError e = peer.file().readFile(buf.data(), buf.size(), &r, rov);
        if (e == kUsbErrorIoPending) {
            e = peer.file().getOverlappedResult(rov, &r, true);
        }
        ASSERT_EQ(e, kUsbSuccess);
        for (size_t k = 0; k < r; ++k) {
            ASSERT_LT(transfer, sizes.size());
            ASSERT_EQ(buf[k], byteOf(transfer, offset))
                << "transfer " << transfer << ", byte " << offset;
            if (++offset == sizes[transfer]) {
                ++transfer;
                offset = 0;
            }
        }
        ASSERT_TRUE(r == buf.size() || offset == 0) << "a read ended inside transfer " << transfer;
    }
    EXPECT_EQ(peer.file().inBytesWaiting(), 0u);
}

// The nice value of this process's thread called `name`, if there is exactly one.
std::optional<int> niceOfTheThreadNamed(const std::string& name) {
    std::optional<int> found;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        std::getline(comm, seen);
        if (seen != name) {
            continue;
        }
        ++count;
        // stat: pid (comm) state ... with the nice value the 19th field; comm may hold blanks.
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        found = std::stoi(field);
    }
    return count == 1 ? found : std::nullopt;
}

// The device loop that opens an instrument runs at low priority; the I/O thread that takes
// the instrument's stream off the socket must not inherit that.
TEST(UsbDriver, TheIoThreadOfAFileOpenedByALoweredThreadRunsAtLeastAtNormalPriority) {
    // The process's first thread start comes from a normal thread, as in the server (the
    // server's main thread starts its first worker): without the privilege to raise a thread's
    // priority, a launcher first made by the lowered thread would stay low for good.
    platform::startThreadAtNormalPriority([] {}).join();
    std::shared_ptr<UsbDeviceFile> file;
    int peerFd = -1;
    std::thread([&] {
        ASSERT_EQ(platform::setCurrentThreadPriority(platform::ThreadPriority::lowest), 0);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        file = UsbDeviceFile::fromSocket(fds[0]);
        peerFd = fds[1];
    }).join();
    ASSERT_TRUE(file);
    // The I/O thread names itself as it starts, which may come after the file is handed out.
    std::optional<int> nice = niceOfTheThreadNamed("UsbIo");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!nice && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        nice = niceOfTheThreadNamed("UsbIo");
    }
    ASSERT_TRUE(nice.has_value()) << "no single thread named UsbIo";
    EXPECT_LE(*nice, 0);
    file->close();
    ::close(peerFd);
}

TEST(UsbDriver, ReadTimeoutKeepsThePartialBytes) {
    UsbTestPeer peer;
    setReadTimeout(peer.file(), 30);
    std::vector<uint8_t> buf(1000);
    UsbOverlapped ov;
    uint32_t n = 0;
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), &n, ov), kUsbErrorIoPending);
    // A transfer of 200 bytes of which only 100 arrive.
    std::vector<uint8_t> frame;
    UsbAppendFrame(frame, UsbFrameType::kInData, std::vector<uint8_t>(200, 0x5C));
    frame.resize(kUsbFrameHeaderSize + 100);
    peer.sendRaw(frame);
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbErrorSemTimeout);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(buf[99], 0x5C);
    EXPECT_EQ(buf[100], 0);

    // Nothing at all: time-out with no bytes.
    UsbTestPeer silent;
    setReadTimeout(silent.file(), 20);
    ASSERT_EQ(silent.file().readFile(buf.data(), buf.size(), &n, ov), kUsbErrorIoPending);
    EXPECT_EQ(silent.file().getOverlappedResult(ov, &n, true), kUsbErrorSemTimeout);
    EXPECT_EQ(n, 0u);
}

TEST(UsbDriver, ArmedDoorbellEndsAnEmptyReadAsAPipeTimeoutAndLeavesTheRestAlone) {
    UsbTestPeer peer;
    std::vector<uint8_t> buf(1000);
    UsbOverlapped read;
    UsbOverlapped ioctl;
    UsbOverlapped write;
    uint8_t answer[8] = {};
    // A pipe time-out far beyond anything a busy machine may add to the doorbell's way.
    setReadTimeout(peer.file(), 60000);
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, nullptr, ioctl),
              kUsbErrorIoPending);
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    peer.file().armDoorbell(true);
    const auto start = std::chrono::steady_clock::now();
    std::thread([&] { peer.file().ringDoorbell(); }).join();  // any thread may ring
    uint32_t n = 99;
    EXPECT_EQ(peer.file().getOverlappedResult(read, &n, true), kUsbErrorSemTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the pipe time-out
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(peer.file().doorbellReads(), 1u);
    // The control request still runs and gets its answer; writes go out as before.
    EXPECT_TRUE(ioctl.pending());
    PeerFrame f;
    ASSERT_TRUE(peer.nextFrame(f));
    peer.answer(kGetVersions, {0, 0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(peer.file().getOverlappedResult(ioctl, &n, true), kUsbSuccess);
    const uint8_t out[3] = {1, 2, 3};
    const UsbError w = peer.file().writeFile(out, 3, nullptr, write);
    EXPECT_TRUE(w == kUsbSuccess || w == kUsbErrorIoPending);
    EXPECT_EQ(peer.file().getOverlappedResult(write, &n, true), kUsbSuccess);
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.type, UsbFrameType::kOutData);
    // The ring was used up: the next read waits for data.
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    EXPECT_FALSE(read.wait(50ms));
    peer.sendIn({4, 5, 6});
    EXPECT_EQ(peer.file().getOverlappedResult(read, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 3u);
}

TEST(UsbDriver, DoorbellWaitsWhileDisarmedAndNeverEndsAReadHoldingData) {
    UsbTestPeer peer;
    std::vector<uint8_t> buf(1000);
    UsbOverlapped read;
    uint32_t n = 0;
    // Rung while disarmed (and before any read): nothing ends until the reader arms it.
    peer.file().ringDoorbell();
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    EXPECT_FALSE(read.wait(50ms));
    peer.file().armDoorbell(true);
    EXPECT_EQ(peer.file().getOverlappedResult(read, &n, true), kUsbErrorSemTimeout);
    EXPECT_EQ(n, 0u);

    // A read holding part of a transfer is left to finish it.
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    std::vector<uint8_t> frame;
    UsbAppendFrame(frame, UsbFrameType::kInData, std::vector<uint8_t>(200, 0x5C));
    peer.sendRaw(std::vector<uint8_t>(frame.begin(), frame.begin() + kUsbFrameHeaderSize + 100));
    for (int i = 0; i < 2000 && read.bytesTransferred() < 100; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(read.bytesTransferred(), 100u);
    peer.file().ringDoorbell();
    EXPECT_FALSE(read.wait(50ms));
    peer.sendRaw(std::vector<uint8_t>(frame.begin() + kUsbFrameHeaderSize + 100, frame.end()));
    EXPECT_EQ(peer.file().getOverlappedResult(read, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 200u);

    // That ring is still pending for the next empty read; a cleared one is gone.
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    EXPECT_EQ(peer.file().getOverlappedResult(read, &n, true), kUsbErrorSemTimeout);
    peer.file().ringDoorbell();
    peer.file().clearDoorbell();
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, read), kUsbErrorIoPending);
    EXPECT_FALSE(read.wait(50ms));
    peer.file().armDoorbell(false);
    peer.file().ringDoorbell();
    EXPECT_FALSE(read.wait(50ms));
    EXPECT_EQ(peer.file().doorbellReads(), 2u);
}

TEST(UsbDriver, CancelIoCancelsOnlyTheCallingThreadsRequests) {
    UsbTestPeer peer;
    std::vector<uint8_t> mine(64);
    std::vector<uint8_t> theirs(64);
    UsbOverlapped ovMine;
    UsbOverlapped ovTheirs;
    ASSERT_EQ(peer.file().readFile(mine.data(), mine.size(), nullptr, ovMine), kUsbErrorIoPending);
    std::thread([&] {
        EXPECT_EQ(peer.file().readFile(theirs.data(), theirs.size(), nullptr, ovTheirs),
                  kUsbErrorIoPending);
    }).join();

    EXPECT_EQ(peer.file().cancelIo(), kUsbSuccess);
    EXPECT_FALSE(ovMine.pending());
    EXPECT_EQ(ovMine.error(), kUsbErrorOperationAborted);
    EXPECT_TRUE(ovTheirs.pending());

    peer.sendIn({7, 7, 7});
    uint32_t n = 0;
    EXPECT_EQ(peer.file().getOverlappedResult(ovTheirs, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(mine[0], 0);
}

TEST(UsbDriver, UnplugMidReadFailsPendingAndLaterRequests) {
    UsbTestPeer peer;
    std::vector<uint8_t> buf(1000);
    UsbOverlapped ov;
    uint8_t answer[8];
    UsbOverlapped ioctl;
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, nullptr, ioctl),
              kUsbErrorIoPending);
    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov), kUsbErrorIoPending);
    std::vector<uint8_t> frame;
    UsbAppendFrame(frame, UsbFrameType::kInData, std::vector<uint8_t>(100, 1));
    frame.resize(kUsbFrameHeaderSize + 40);
    peer.sendRaw(frame);
    peer.unplug();
    uint32_t n = 0;
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbErrorDeviceNotConnected);
    EXPECT_EQ(n, 40u);
    EXPECT_EQ(peer.file().getOverlappedResult(ioctl, &n, true), kUsbErrorDeviceNotConnected);
    EXPECT_FALSE(peer.file().connected());
    EXPECT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov),
              kUsbErrorDeviceNotConnected);
    EXPECT_EQ(peer.file().writeFile(buf.data(), 4, nullptr, ov), kUsbErrorDeviceNotConnected);
    EXPECT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, nullptr, ioctl),
              kUsbErrorDeviceNotConnected);
}

TEST(UsbDriver, BrokenFramingFromTheDeviceCountsAsUnplugged) {
    for (const std::vector<uint8_t>& garbage :
         {std::vector<uint8_t>{0, 0, 0, 0, 0x82}, std::vector<uint8_t>{1, 0, 0, 0, 0x02},
          std::vector<uint8_t>{3, 0, 0, 0, 0x81, 0, 0},
          std::vector<uint8_t>{0, 0, 0, 0x40, 0x82}}) {
        UsbTestPeer peer;
        std::vector<uint8_t> buf(16);
        UsbOverlapped ov;
        ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov), kUsbErrorIoPending);
        peer.sendRaw(garbage);
        uint32_t n = 0;
        EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbErrorDeviceNotConnected);
        // The instrument sees the connection end.
        PeerFrame f;
        EXPECT_FALSE(peer.nextFrame(f));
    }
}

TEST(UsbDriver, WritesArriveAsOutFramesInOrderWithIoctls) {
    UsbTestPeer peer;
    std::vector<uint8_t> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    UsbOverlapped w1;
    UsbOverlapped io;
    UsbOverlapped w2;
    uint8_t answer[8];
    const UsbError e1 = peer.file().writeFile(big.data(), big.size(), nullptr, w1);
    EXPECT_TRUE(e1 == kUsbSuccess || e1 == kUsbErrorIoPending);
    big[0] = 0xFF;  // the driver took a copy
    ASSERT_EQ(peer.file().deviceIoControl(kGetVersions, nullptr, 0, answer, 8, nullptr, io),
              kUsbErrorIoPending);
    const uint8_t small[4] = {9, 8, 7, 6};
    peer.file().writeFile(small, 4, nullptr, w2);

    PeerFrame f;
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.type, UsbFrameType::kOutData);
    ASSERT_EQ(f.bytes.size(), big.size());
    EXPECT_EQ(f.bytes[0], 0);
    EXPECT_EQ(f.bytes[1000], static_cast<uint8_t>(7000));
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.type, UsbFrameType::kIoctl);
    ASSERT_TRUE(peer.nextFrame(f));
    EXPECT_EQ(f.bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    uint32_t n = 0;
    EXPECT_EQ(peer.file().getOverlappedResult(w1, &n, true), kUsbSuccess);
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(peer.file().getOverlappedResult(w2, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 4u);
}

TEST(UsbDriver, DroppedOverlappedAbortsItsRequestAndCloseAbortsTheRest) {
    UsbTestPeer peer;
    std::vector<uint8_t> buf(16);
    {
        UsbOverlapped ov;
        ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov), kUsbErrorIoPending);
    }
    peer.sendIn({1, 2});
    UsbOverlapped ov;
    uint32_t n = 0;
    const UsbError started = peer.file().readFile(buf.data(), buf.size(), nullptr, ov);
    EXPECT_TRUE(started == kUsbSuccess || started == kUsbErrorIoPending);
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, true), kUsbSuccess);
    EXPECT_EQ(n, 2u);  // the dropped read took nothing

    ASSERT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov), kUsbErrorIoPending);
    peer.file().close();
    EXPECT_EQ(peer.file().getOverlappedResult(ov, &n, false), kUsbErrorOperationAborted);
    EXPECT_EQ(peer.file().readFile(buf.data(), buf.size(), nullptr, ov), kUsbErrorInvalidHandle);
    EXPECT_EQ(peer.file().cancelIo(), kUsbErrorInvalidHandle);
}

}  // namespace
}  // namespace trlab
