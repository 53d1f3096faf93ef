/*
 * Plays an instrument behind a listening socket, served by a thread of its own. That thread polls
 * a wake pipe, the listener and the accepted connections, and feeds received bytes to a frame
 * parser, whose callbacks record control requests and output data and send the answers. The
 * recorded state is guarded by mutex_, and changed_ wakes tests that wait for it; sendMutex_ keeps
 * frames whole on the socket. Code that needs both locks takes mutex_ first. A builder for input
 * packets and a temporary device folder complete the set.
 */
#include "fake_instrument.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/usb_device_folder.h"

namespace trlab::test {

// One accepted socket with its own parser state. After closing, fd is -1 but the object stays in
// connections_, so the raw pointers that serve() collects remain valid when the vector grows.
struct FakeInstrument::Connection : UsbFrameSink {
    Connection(FakeInstrument& owner, int fd)
        : owner(owner),
          fd(fd),
          parser({UsbFrameType::kIoctl, UsbFrameType::kOutData}, 4096, 64 << 20) {}

    void onDataBegin(UsbFrameType, size_t) override {}
    void onData(std::span<const uint8_t> bytes) override {
        owner.handleOut(bytes.data(), bytes.size());
    }
    void onDataEnd() override {}
    void onIoctl(UsbFrameType, uint32_t code, std::span<const uint8_t> bytes) override {
        owner.handleIoctl(*this, code, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

    FakeInstrument& owner;
    int fd;
    UsbFrameParser parser;
};

FakeInstrument::FakeInstrument(const std::filesystem::path& folder, std::string name)
    : folder_(folder), name_(std::move(name)) {
    // The socket listens before the thread starts, so a host can connect as soon as the
    // constructor returns.
    listenFd_ = UsbListenDeviceSocket(folder_, name_);
    if (::pipe(wakeFds_) != 0) {
        // poll ignores negative descriptors, so without a pipe the thread still runs and notices
        // requests at its 20 ms timeout.
        wakeFds_[0] = wakeFds_[1] = -1;
    }
    thread_ = std::thread([this] { serve(); });
}

FakeInstrument::~FakeInstrument() {
    stop_ = true;
    if (wakeFds_[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
    }
    // The join must come before anything is closed, because the thread may still be polling these
    // descriptors.
    thread_.join();
    std::lock_guard l(mutex_);
    closeAll();
    for (int fd : wakeFds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void FakeInstrument::unplug() {
    // The sockets are closed by the serving thread itself, so that no descriptor number it
    // still polls can be reused by another instrument meanwhile.
    std::unique_lock l(mutex_);
    if (unplugged_) {
        return;
    }
    unplugRequested_ = true;
    if (wakeFds_[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
    }
    // Waiting releases mutex_, which serve() needs to do the closing. On return the sockets are
    // closed. Calling this from the serving thread would wait forever.
    changed_.wait(l, [&] { return unplugged_; });
}

// The caller holds mutex_. Taking sendMutex_ as well means no frame is being written while its
// descriptor is closed. A second call finds every descriptor at -1 and closes nothing.
void FakeInstrument::closeAll() {
    std::lock_guard s(sendMutex_);
    for (auto& c : connections_) {
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        std::error_code ec;
        // The error_code overload does not throw when the file is already gone.
        std::filesystem::remove(folder_ / name_, ec);
    }
    unplugged_ = true;
}

void FakeInstrument::serve() {
    while (!stop_) {
        std::vector<pollfd> fds;
        // Runs parallel to `fds`: slot 0 is the wake pipe and slot 1 the listener, both without an
        // owner, and connections start at index 2.
        std::vector<Connection*> owners;
        {
            std::lock_guard l(mutex_);
            if (unplugRequested_ && !unplugged_) {
                closeAll();
                changed_.notify_all();
            }
            fds.push_back({wakeFds_[0], POLLIN, 0});
            owners.push_back(nullptr);
            // After unplugging this is -1; the slot is still filled so that the connections keep
            // their indices, and poll skips it.
            fds.push_back({listenFd_, POLLIN, 0});
            owners.push_back(nullptr);
            for (auto& c : connections_) {
                if (c->fd >= 0) {
                    fds.push_back({c->fd, POLLIN, 0});
                    owners.push_back(c.get());
                }
            }
        }
        // The timeout bounds how long a stop or unplug request can go unnoticed if the wake byte
        // is missing. Timeouts and poll errors both just start the next round.
        if (::poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[16];
            [[maybe_unused]] ssize_t n = ::read(wakeFds_[0], drain, sizeof drain);
        }
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept(fds[1].fd, nullptr, nullptr);
            if (fd >= 0) {
                std::lock_guard l(mutex_);
                connections_.push_back(std::make_unique<Connection>(*this, fd));
                // Wakes a sendRaw() that waits for the first connection. The new socket is polled
                // from the next round on.
                changed_.notify_all();
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            uint8_t buf[65536];
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // 0 means the host closed its end, negative is an error; both retire the connection.
            // Both locks are held, as an answer or sendRaw() may be using the descriptor.
            if (n <= 0) {
                std::lock_guard l(mutex_);
                std::lock_guard s(sendMutex_);
                if (owners[i]->fd == fds[i].fd) {
                    ::close(owners[i]->fd);
                    owners[i]->fd = -1;
                }
                continue;
            }
            // Called without a lock, because the parser's callbacks take mutex_ themselves.
            owners[i]->parser.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                                   *owners[i]);
        }
    }
}

// The caller holds sendMutex_, so two frames cannot mix. send may accept only part of the bytes,
// hence the loop; MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
// end the test process.
void FakeInstrument::sendFrame(int fd, const std::vector<uint8_t>& frame) {
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void FakeInstrument::handleIoctl(Connection& c, uint32_t code, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> answer;
    {
        std::lock_guard l(mutex_);
        ControlRequest r{code, std::move(bytes)};
        requests_.push_back(r);
        std::optional<std::vector<uint8_t>> o;
        if (override_) {
            // Runs with mutex_ held, so an override must not call methods that lock it. nullopt
            // selects the model's answer, while an empty vector means that no answer is sent at
            // all.
            o = override_(r);
        }
        answer = o ? *o : modelAnswer(r);
    }
    // The request is announced before the answer goes out, so waitForRequests() can return before
    // the host has its reply.
    changed_.notify_all();
    if (answer.empty()) {
        return;
    }
    std::vector<uint8_t> frame;
    UsbAppendIoctlFrame(frame, UsbFrameType::kIoctlAnswer, code, answer);
    std::lock_guard s(sendMutex_);
    if (c.fd >= 0) {
        sendFrame(c.fd, frame);
    }
}

// Builds the eight-byte answer of a healthy instrument. The caller holds mutex_, since program
// requests change the upload state here.
std::vector<uint8_t> FakeInstrument::modelAnswer(const ControlRequest& r) {
    std::vector<uint8_t> a(8, 0);
    // Serial and part number are spread over four registers each, low byte first: serial 4711
    // (0x1267) gives 0x67 at index 32 and 0x12 at 33.
    auto reg = [&](unsigned index) -> uint8_t {
        if (index >= 32 && index < 36) {
            return static_cast<uint8_t>(serial_ >> (8 * (index - 32)));
        }
        if (index >= 36 && index < 40) {
            return static_cast<uint8_t>(part_ >> (8 * (index - 36)));
        }
        if (index >= 40 && index < 44) {
            return static_cast<uint8_t>(0xA0 + index - 40);
        }
        if (index >= 16 && index < 28) {
            return static_cast<uint8_t>(index);  // supply words
        }
        return 0;
    };
    switch (r.code) {
        case kIoGetQXValue:
            // High byte first here, unlike the registers: 4711 puts 0x12 in a[4] and 0x67 in a[5].
            a[2] = static_cast<uint8_t>(serial_ >> 24);
            a[3] = static_cast<uint8_t>(serial_ >> 16);
            a[4] = static_cast<uint8_t>(serial_ >> 8);
            a[5] = static_cast<uint8_t>(serial_);
            break;
        case kIoGetVersions:
            a = {0, 0, 0x11, 0x22, 3, 7, 0x01, 0x02};
            break;
        case kIoReadRegister:
            // The request holds a count and a first index. At most four values fit behind the four
            // leading bytes, so {4, 32} returns the whole serial number.
            if (r.bytes.size() == 2) {
                for (unsigned i = 0; i < r.bytes[0] && i < 4; ++i) {
                    a[4 + i] = reg(r.bytes[1] + i);
                }
            }
            break;
        case kIoGetStats:
            if (!r.bytes.empty() && r.bytes[0] == 6) {
                a[2] = static_cast<uint8_t>(drainCount_ << 4);
            }
            break;
        case kIoStartProgram:
            if (r.bytes.size() == 4) {
                // The length is three bytes, low one first: D4 59 16 means 0x1659D4, or 1464788.
                // From here on handleOut() diverts that many bytes into the new upload.
                uploadRemaining_ = r.bytes[0] | (r.bytes[1] << 8) | (r.bytes[2] << 16);
                uploading_ = true;
                uploads_.emplace_back();
                picFlags_ = 0;
            }
            break;
        case kIoGetConfigStatus: {
            // The outcome is settled once, at the first status request after the last image byte;
            // later requests repeat the same flags. An all-zero image gives 0 and leaves the
            // queued outcomes for the next upload.
            if (uploading_ && uploadRemaining_ == 0) {
                uploading_ = false;
                const auto& image = uploads_.back();
                const bool zero =
                    std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; });
                if (zero) {
                    picFlags_ = 0x00;
                } else if (!outcomes_.empty()) {
                    picFlags_ = outcomes_.front();
                    outcomes_.pop_front();
                } else {
                    picFlags_ = 0x88;
                }
            }
            a[2] = picFlags_;
            break;
        }
        default:
            break;
    }
    return a;
}

void FakeInstrument::handleOut(const uint8_t* bytes, size_t n) {
    {
        std::lock_guard l(mutex_);
        size_t i = 0;
        if (uploading_ && uploadRemaining_ > 0) {
            // A block may straddle the end of the image: with 4 bytes remaining and 10 arriving, 4
            // go to the upload and 6 to the output stream.
            const size_t k = std::min(n, uploadRemaining_);
            uploads_.back().insert(uploads_.back().end(), bytes, bytes + k);
            uploadRemaining_ -= k;
            i = k;
        }
        out_.insert(out_.end(), bytes + i, bytes + n);
    }
    changed_.notify_all();
}

void FakeInstrument::queueProgramOutcomes(std::vector<uint8_t> picFlags) {
    std::lock_guard l(mutex_);
    outcomes_.insert(outcomes_.end(), picFlags.begin(), picFlags.end());
}

// Returns a copy made under the lock, since the serving thread may append at any moment.
std::vector<ControlRequest> FakeInstrument::requests() const {
    std::lock_guard l(mutex_);
    return requests_;
}

void FakeInstrument::clearRequests() {
    std::lock_guard l(mutex_);
    requests_.clear();
}

std::vector<uint8_t> FakeInstrument::outStream() const {
    std::lock_guard l(mutex_);
    return out_;
}

void FakeInstrument::clearOutStream() {
    std::lock_guard l(mutex_);
    out_.clear();
}

std::vector<std::vector<uint8_t>> FakeInstrument::uploads() const {
    std::lock_guard l(mutex_);
    return uploads_;
}

// Counts all bytes since the last clearOutStream(), not just new ones, and returns false after 2 s
// so that a test fails instead of hanging.
bool FakeInstrument::waitForOut(size_t n) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(2), [&] { return out_.size() >= n; });
}

bool FakeInstrument::waitForRequests(size_t count) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(2), [&] { return requests_.size() >= count; });
}

void FakeInstrument::sendIn(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> frame;
    UsbAppendFrame(frame, UsbFrameType::kInData, bytes);
    sendRaw(frame);
}

// Sends the bytes as they are, so a test can also send malformed frames. They go to the newest
// open connection; if there is none after the wait, nothing is sent and no error is reported.
void FakeInstrument::sendRaw(const std::vector<uint8_t>& frame) {
    std::unique_lock l(mutex_);
    // The host's connect may not have been accepted yet.
    changed_.wait_for(l, std::chrono::seconds(2), [&] { return !connections_.empty(); });
    std::lock_guard s(sendMutex_);
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if ((*it)->fd >= 0) {
            sendFrame((*it)->fd, frame);
            return;
        }
    }
}

// Lays out 12 bytes of header, the data and 4 bytes of trailer, low bytes first, so 4 data bytes
// make a packet of 20. Size and flags share one word, so a flag must not use bits that the size
// needs.
std::vector<uint8_t> inPacket(uint32_t address, const std::vector<uint8_t>& data, uint16_t counter,
                              uint32_t flags, uint16_t space, uint16_t reserved) {
    std::vector<uint8_t> p;
    auto put16 = [&](uint16_t v) {
        p.push_back(static_cast<uint8_t>(v));
        p.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(static_cast<uint16_t>(v));
        put16(static_cast<uint16_t>(v >> 16));
    };
    put16(0x5A47);
    put16(reserved);
    put32(static_cast<uint32_t>(data.size()) | flags);
    put32(address);
    p.insert(p.end(), data.begin(), data.end());
    put16(space);
    put16(counter);
    return p;
}

TempDeviceFolder::TempDeviceFolder() {
    // mkdtemp replaces the X characters in place, hence the writable string. path_ is set only if
    // the folder was created.
    std::string pattern = (std::filesystem::temp_directory_path() / "verodove-usb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDeviceFolder::~TempDeviceFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace trlab::test
