#include "sim/sim_device_server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "foundations/logging.h"
#include "platform/usb_device_folder.h"
#include "platform/usb_frame.h"

namespace trlab {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{10};
// Limits on what the host may send in one frame: a control request is a few bytes; a bulk
// write is at most an image upload.
constexpr size_t kMaxIoctlRequest = 4096;
constexpr size_t kMaxOutFrame = 64u << 20;

// Hands the host's frames to the instrument and answers its control requests.
class HostFrames : public UsbFrameSink {
  public:
    HostFrames(SimDeviceServer& server, int fd,
               std::function<bool(std::chrono::milliseconds)> pause,
               std::function<bool(int, const std::vector<uint8_t>&)> send)
        : server_(server), fd_(fd), pause_(std::move(pause)), send_(std::move(send)) {}

    bool ok = true;

    void onDataBegin(UsbFrameType, size_t) override { delay(); }
    void onData(std::span<const uint8_t> bytes) override { server_.instrument().outData(bytes); }
    void onDataEnd() override {}
    void onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) override {
        delay();
        const std::array<uint8_t, 8> answer = server_.instrument().ioctl(code, bytes);
        std::vector<uint8_t> frame;
        UsbAppendIoctlFrame(frame, UsbFrameType::kIoctlAnswer, code, answer);
        ok = ok && send_(fd_, frame);
    }

  private:
    void delay() {
        const auto d = server_.instrument().answerDelay();
        if (d.count() > 0) {
            ok = ok && pause_(d);
        }
    }

    SimDeviceServer& server_;
    int fd_;
    std::function<bool(std::chrono::milliseconds)> pause_;
    std::function<bool(int, const std::vector<uint8_t>&)> send_;
};

}  // namespace

SimDeviceServer::SimDeviceServer(std::shared_ptr<SimInstrument> instrument,
                                 std::filesystem::path folder)
    : instrument_(std::move(instrument)), folder_(std::move(folder)) {}

SimDeviceServer::~SimDeviceServer() {
    unplug();
}

bool SimDeviceServer::plug() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        return true;
    }
    const int fd = UsbListenDeviceSocket(folder_, instrument_->options().name);
    if (fd < 0) {
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    listenFd_ = fd;
    stop_ = false;
    thread_ = std::thread([this, fd] { run(fd); });
    return true;
}

void SimDeviceServer::unplug() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
        return;
    }
    // The socket file goes first, so that no new host finds the instrument.
    ::unlink((folder_ / instrument_->options().name).c_str());
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

bool SimDeviceServer::plugged() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

bool SimDeviceServer::pause(std::chrono::milliseconds delay) {
    pollfd p{wakeFd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(delay.count()));
    return !stop_;
}

bool SimDeviceServer::sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (stop_) {
            return false;
        }
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, 100);
    }
    return true;
}

void SimDeviceServer::run(int listenFd) {
    Clock::time_point nextTick = Clock::now();
    while (!stop_) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(kTick.count()));
        if (stop_) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                {
                    std::lock_guard lock(connectionMutex_);
                    connectionFd_ = fd;
                }
                serve(fd);
                {
                    std::lock_guard lock(connectionMutex_);
                    connectionFd_ = -1;
                }
                ::close(fd);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            // Nobody listens: the instrument's output goes nowhere.
            instrument_->tick(now);
            instrument_->inTransfersHandled(instrument_->takeInTransfers().size());
            nextTick = now + kTick;
        }
    }
}

bool SimDeviceServer::inReadByHost() const {
    if (!instrument_->inDelivered()) {
        return false;
    }
    std::lock_guard lock(connectionMutex_);
    if (connectionFd_ < 0) {
        return true;  // nobody listens: nothing is on its way
    }
    // On a Unix-domain stream socket the bytes sent count against the sender until the peer
    // has read them.
    int unread = 0;
    return ::ioctl(connectionFd_, SIOCOUTQ, &unread) == 0 && unread == 0;
}

void SimDeviceServer::serve(int fd) {
    instrument_->connectionOpened();
    UsbFrameParser parser({UsbFrameType::kIoctl, UsbFrameType::kOutData}, kMaxIoctlRequest,
                          kMaxOutFrame);
    HostFrames frames(
        *this, fd, [this](std::chrono::milliseconds d) { return pause(d); },
        [this](int f, const std::vector<uint8_t>& b) { return sendAll(f, b); });
    std::vector<uint8_t> chunk(64u << 10);
    std::vector<uint8_t> frame;
    Clock::time_point nextTick = Clock::now();
    while (!stop_ && frames.ok) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
        if (stop_) {
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                break;  // the host closed its device file
            }
            if (n > 0 &&
                !parser.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)),
                             frames)) {
                QX_LOG(logging::warning) << "Simulated instrument " << instrument_->options().name
                                         << ": dropping a host connection that broke its framing ("
                                         << parser.failure() << ").";
                break;
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            instrument_->tick(now);
            nextTick = now + kTick;
        }
        const auto transfers = instrument_->takeInTransfers();
        for (const auto& transfer : transfers) {
            // One frame buffer for the whole connection: at a full-rate stream a fresh one per
            // transfer costs the simulator more than the framing itself.
            frame.clear();
            frame.reserve(transfer.size() + kUsbFrameHeaderSize);
            UsbAppendFrame(frame, UsbFrameType::kInData, transfer);
            if (!sendAll(fd, frame)) {
                frames.ok = false;
                break;
            }
        }
        instrument_->inTransfersHandled(transfers.size());
    }
}

}  // namespace trlab
