#include "sim/sim_device_server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>

#include "foundations/logging.h"
#include "platform/thread_priority.h"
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
// IN data the instrument queues for the host beyond the frame on its way: two transfers. Its
// streams queue the rest in their FIFOs, so that the answer to a read request waits
// behind no more than this (and what the connection holds) however much the streams queue.
constexpr size_t kInWindow = 2 * SimInPacketizer::kMaxTransfer;
// What one round sends at most before it looks at the host's frames again.
constexpr size_t kSendPerRound = 1u << 20;

// Hands the host's frames to the instrument and queues the answers to its control requests.
class HostFrames : public UsbFrameSink {
  public:
    HostFrames(SimDeviceServer& server, std::deque<std::vector<uint8_t>>& answers,
               std::function<bool(std::chrono::milliseconds)> pause)
        : server_(server), answers_(answers), pause_(std::move(pause)) {}

    bool ok = true;

    void onDataBegin(UsbFrameType, size_t) override { delay(); }
    // The instrument takes a register the host writes at the moment it comes.
    void onData(std::span<const uint8_t> bytes) override {
        server_.instrument().outData(bytes, Clock::now());
    }
    void onDataEnd() override {}
    void onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) override {
        delay();
        const std::array<uint8_t, 8> answer = server_.instrument().ioctl(code, bytes);
        std::vector<uint8_t> frame;
        UsbAppendIoctlFrame(frame, UsbFrameType::kIoctlAnswer, code, answer);
        answers_.push_back(std::move(frame));
    }

  private:
    void delay() {
        const auto d = server_.instrument().answerDelay();
        if (d.count() > 0) {
            ok = ok && pause_(d);
        }
    }

    SimDeviceServer& server_;
    std::deque<std::vector<uint8_t>>& answers_;
    std::function<bool(std::chrono::milliseconds)> pause_;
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

void SimDeviceServer::run(int listenFd) {
    // The instrument stands in for hardware, which other work on the computer does not slow
    // down: its thread asks for the priority the server's device threads ask for (kept as it
    // is where the system does not grant it).
    platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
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
    instrument_->setInWindow(kInWindow);
    UsbFrameParser parser({UsbFrameType::kIoctl, UsbFrameType::kOutData}, kMaxIoctlRequest,
                          kMaxOutFrame);
    std::deque<std::vector<uint8_t>> answers;
    HostFrames frames(*this, answers, [this](std::chrono::milliseconds d) { return pause(d); });
    std::vector<uint8_t> chunk(64u << 10);
    std::vector<uint8_t> transfer;
    // The frame on its way goes out whole before any other; an answer passes the IN transfers
    // that have not begun. One buffer for the connection: at a full-rate stream a fresh one
    // per transfer costs the simulator more than the framing itself.
    std::vector<uint8_t> out;
    size_t outSent = 0;
    bool outIsTransfer = false;
    bool blocked = false;  // the connection took no more at the last try
    bool more = false;     // the last round ended at its limit with more to send
    Clock::time_point nextTick = Clock::now();
    // Takes what the host has sent so far; false once the connection is to be dropped (closed
    // by the host or broken framing).
    const auto takeHostFrames = [&]() {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;  // the host closed its device file
        }
        if (n > 0 &&
            !parser.feed(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)), frames)) {
            QX_LOG(logging::warning) << "Simulated instrument " << instrument_->options().name
                                     << ": dropping a host connection that broke its framing ("
                                     << parser.failure() << ").";
            return false;
        }
        return true;
    };
    while (!stop_ && frames.ok) {
        int timeoutMs = 0;
        if (!more) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(0, wait.count()));
        }
        pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
                         {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, timeoutMs);
        if (stop_) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !takeHostFrames()) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
            instrument_->tick(now);
            nextTick = now + kTick;
        }
        // Send while the connection takes it. What the host does not collect stays in the
        // instrument: the streams queue their samples (and lose the oldest once their FIFO
        // is full), and the answers go first.
        blocked = false;
        more = false;
        for (size_t sent = 0;;) {
            if (outSent == out.size()) {
                if (outIsTransfer) {
                    instrument_->inTransfersHandled(1);
                    outIsTransfer = false;
                }
                out.clear();
                outSent = 0;
                // A control request that came while the stream flows is answered before the
                // next transfer begins, not after the round.
                if (!takeHostFrames()) {
                    frames.ok = false;
                    break;
                }
                if (!answers.empty()) {
                    out.assign(answers.front().begin(), answers.front().end());
                    answers.pop_front();
                } else if (instrument_->takeInTransfer(transfer)) {
                    UsbAppendFrame(out, UsbFrameType::kInData, transfer);
                    outIsTransfer = true;
                } else {
                    break;
                }
            }
            if (sent >= kSendPerRound) {
                more = true;
                break;
            }
            const ssize_t n =
                ::send(fd, out.data() + outSent, out.size() - outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                blocked = errno == EAGAIN || errno == EWOULDBLOCK;
                frames.ok = frames.ok && blocked;
                break;
            }
            outSent += static_cast<size_t>(n);
            sent += static_cast<size_t>(n);
        }
    }
    if (outIsTransfer) {
        instrument_->inTransfersHandled(1);  // cut off with the connection
    }
    instrument_->setInWindow(0);
}

}  // namespace trlab
