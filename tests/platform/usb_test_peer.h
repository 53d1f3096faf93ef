// A scripted instrument for the driver layer's tests: the far end of a socketpair that reads
// the host's frames and writes frames back, byte for byte as the test says.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/usb_driver.h"
#include "platform/usb_frame.h"

namespace trlab::test {

struct PeerFrame {
    UsbFrameType type;
    uint32_t code = 0;
    std::vector<uint8_t> bytes;
};

// Bytes from the host pass through parser_, whose callbacks on this object queue finished frames
// in frames_ for nextFrame(). Frames towards the host are built by answer() and sendIn() and
// written by sendRaw().
class UsbTestPeer : private UsbFrameSink {
  public:
    // The parser accepts just the two host-to-instrument types, with limits of 1 MiB for an IOCTL
    // and 64 MiB for data. If socketpair() fails, file_ stays null and fd_ stays -1.
    UsbTestPeer() : parser_({UsbFrameType::kIoctl, UsbFrameType::kOutData}, 1 << 20, 64 << 20) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            file_ = UsbDeviceFile::fromSocket(fds[0]);
            fd_ = fds[1];
        }
    }
    ~UsbTestPeer() override { unplug(); }

    // Needs a successful socketpair(), as file_ is dereferenced unchecked.
    UsbDeviceFile& file() { return *file_; }
    // The instrument's end of the connection (tests that look at what waits in it).
    int fd() const { return fd_; }
    std::shared_ptr<UsbDeviceFile> fileRef() { return file_; }

    // Next frame the host sent, waiting up to two seconds; false if none came.
    bool nextFrame(PeerFrame& out) {
        // One deadline covers the whole call, so a frame trickling in piece by piece cannot extend
        // the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Frames already queued are handed out without polling, even after unplug().
        while (frames_.empty() && fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the host closed its end, a negative value that the read failed.
            if (n <= 0) {
                return false;
            }
            // One read may hold part of a frame or several frames, so the loop tests frames_ again
            // instead of expecting one frame per read.
            parser_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), *this);
        }
        if (frames_.empty()) {
            return false;
        }
        out = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }

    void sendRaw(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // host end into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void answer(uint32_t code, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> f;
        UsbAppendIoctlFrame(f, UsbFrameType::kIoctlAnswer, code, bytes);
        sendRaw(f);
    }
    void sendIn(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> f;
        UsbAppendFrame(f, UsbFrameType::kInData, bytes);
        sendRaw(f);
    }
    void unplug() {
        // The -1 makes a second call harmless, such as the destructor's after a test has
        // unplugged.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    void onDataBegin(UsbFrameType type, size_t) override { current_ = {type, 0, {}}; }
    void onData(std::span<const uint8_t> b) override {
        current_.bytes.insert(current_.bytes.end(), b.begin(), b.end());
    }
    // Queued only once complete, so nextFrame() cannot return half a data frame; the next
    // onDataBegin() refills the moved-from current_.
    void onDataEnd() override { frames_.push_back(std::move(current_)); }
    void onIoctl(UsbFrameType type, uint32_t code, std::span<const uint8_t> b) override {
        frames_.push_back({type, code, std::vector<uint8_t>(b.begin(), b.end())});
    }

    std::shared_ptr<UsbDeviceFile> file_;
    int fd_ = -1;
    UsbFrameParser parser_;
    std::deque<PeerFrame> frames_;
    PeerFrame current_{UsbFrameType::kOutData, 0, {}};
};

}  // namespace trlab::test
