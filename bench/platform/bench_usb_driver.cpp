// Throughput of the USB driver layer: IN transfers from an instrument on a socketpair into
// overlapped reads, and control requests answered at once by the peer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/usb_driver.h"
#include "platform/usb_frame.h"

namespace {

using namespace trlab;

// Streams one prebuilt IN frame over and over from a second thread while the timed loop reads
// through the driver, so building frames costs nothing during the measurement.
void BM_BulkReadThroughput(benchmark::State& state) {
    const size_t transfer = static_cast<size_t>(state.range(0));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    auto file = UsbDeviceFile::fromSocket(fds[0]);
    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::vector<uint8_t> frame;
        UsbAppendFrame(frame, UsbFrameType::kInData, std::vector<uint8_t>(transfer, 0x5A));
        while (!stop) {
            size_t done = 0;
            // A stream socket may accept only part of a frame, so sending resumes at `done`;
            // starting over would put a new header in the middle of a payload.
            while (done < frame.size() && !stop) {
                const ssize_t n =
                    ::send(fds[1], frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
    });
    // 0x20000 is 131072 bytes, twice the largest transfer registered below (65536).
    std::vector<uint8_t> buffer(0x20000);
    UsbOverlapped ov;
    size_t bytes = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        UsbError e = file->readFile(buffer.data(), buffer.size(), &n, ov);
        if (e == kUsbErrorIoPending) {
            e = file->getOverlappedResult(ov, &n, true);
        }
        // Leaves the loop rather than the function, because the teardown below must still join the
        // thread: destroying a joinable std::thread terminates the process.
        if (e != kUsbSuccess) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // The flag alone can't wake a sender blocked on a full socket buffer; the shutdown makes its
    // send fail, so the join can finish. The descriptor is closed only after the join, when the
    // thread no longer uses it.
    stop = true;
    ::shutdown(fds[1], SHUT_RDWR);
    file->close();
    device.join();
    ::close(fds[1]);
}
// Wall time is used because the loop waits on another thread, which the CPU time of this one would
// not show.
BENCHMARK(BM_BulkReadThroughput)->Arg(4096)->Arg(65536)->UseRealTime();

void BM_IoctlRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    auto file = UsbDeviceFile::fromSocket(fds[0]);
    std::thread device([&] {
        // Answers every 13-byte IOCTL frame (no request bytes) with 8 bytes.
        std::vector<uint8_t> in(9);
        for (;;) {
            size_t got = 0;
            // recv may return fewer bytes than asked for, so the answer waits until all 9 are in.
            while (got < in.size()) {
                const ssize_t n = ::recv(fds[1], in.data() + got, in.size() - got, 0);
                if (n <= 0) {
                    return;
                }
                got += static_cast<size_t>(n);
            }
            std::vector<uint8_t> answer;
            // Bytes 5 to 8 form a little-endian number that goes back in the answer: 01 02 00 00
            // gives 0x201. The top byte is cast first because shifting an int of 0x80 or more by
            // 24 leaves the range of int.
            UsbAppendIoctlFrame(answer, UsbFrameType::kIoctlAnswer,
                                static_cast<uint32_t>(in[5] | in[6] << 8 | in[7] << 16 |
                                                      static_cast<uint32_t>(in[8]) << 24),
                                std::vector<uint8_t>(8, 0));
            if (::send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) {
                return;
            }
        }
    });
    uint8_t out[8];
    UsbOverlapped ov;
    for (auto _ : state) {
        uint32_t n = 0;
        UsbError e = file->deviceIoControl(0x43226004, nullptr, 0, out, 8, &n, ov);
        if (e == kUsbErrorIoPending) {
            e = file->getOverlappedResult(ov, &n, true);
        }
        if (e != kUsbSuccess) {
            state.SkipWithError("IOCTL failed");
            break;
        }
    }
    file->close();
    ::shutdown(fds[1], SHUT_RDWR);
    // The device thread sits in recv between requests; the shutdown makes that return 0, which
    // ends the thread.
    device.join();
    ::close(fds[1]);
}
BENCHMARK(BM_IoctlRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
