// A scripted KT5 instrument for the USB transport's tests.
//
// It listens as a device socket in a device folder of its own (the tests point
// $VERODOVE_USB_DIR at it), accepts the host's connections on a thread, answers the
// controller's control requests from a small model (identity, registers, drain count, FPGA
// upload with a scripted outcome) that a test may override per request, records the OUT
// stream, and sends IN bytes on request.
//
// Ownership: owns its sockets and thread; stops them on destruction.
// Thread-safety: the public functions may be called from the test thread while the instrument
// thread serves; the model is guarded by one mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb_frame.h"

namespace trlab::test {

// Control codes of the controller's requests.
enum : uint32_t {
    kIoGetQXValue = 0x43226000,
    kIoGetVersions = 0x43226004,
    kIoReset = 0x43226008,
    kIoStartProgram = 0x4322600C,
    kIoGetConfigStatus = 0x43226010,
    kIoGetStats = 0x43226014,
    kIoDummyRead = 0x43226018,
    kIoLockIn = 0x4322601C,
    kIoReadRegister = 0x43226020,
    kIoVendorReset = 0x43226030,
    kIoClearPipe = 0x43226034,
};

struct ControlRequest {
    uint32_t code;
    std::vector<uint8_t> bytes;
};

class FakeInstrument {
  public:
    // Answer override: return an 8-byte answer to use it, nullopt for the model's answer.
    // Returning an empty vector leaves the request unanswered.
    using Override = std::function<std::optional<std::vector<uint8_t>>(const ControlRequest&)>;

    // Creates the socket `name` in `folder` and starts serving.
    FakeInstrument(const std::filesystem::path& folder, std::string name);
    ~FakeInstrument();
    FakeInstrument(const FakeInstrument&) = delete;
    FakeInstrument& operator=(const FakeInstrument&) = delete;

    // Closes every connection and the listening socket (the instrument is unplugged).
    void unplug();
    const std::string& name() const { return name_; }

    // Model.
    void setSerial(uint32_t serial) {
        std::lock_guard l(mutex_);
        serial_ = serial;
    }
    void setPartNumber(uint32_t part) {
        std::lock_guard l(mutex_);
        part_ = part;
    }
    // picFlags reported after each upload of a non-zero image, in order; 0x88 when empty.
    void queueProgramOutcomes(std::vector<uint8_t> picFlags);
    void setOverride(Override o) {
        std::lock_guard l(mutex_);
        override_ = std::move(o);
    }
    // Pipe drain count reported by getStats(6).
    void setDrainCount(uint8_t count) {
        std::lock_guard l(mutex_);
        drainCount_ = count;
    }

    // Observations.
    std::vector<ControlRequest> requests() const;
    void clearRequests();
    // OUT bytes received outside uploads, in order.
    std::vector<uint8_t> outStream() const;
    void clearOutStream();
    // Images received by uploads (as sent, bit-reversed), with their announced length.
    std::vector<std::vector<uint8_t>> uploads() const;
    // Waits until the OUT stream holds at least n bytes (2 s at most).
    bool waitForOut(size_t n);
    // Waits until `count` control requests were seen (2 s at most).
    bool waitForRequests(size_t count);

    // Sends IN bytes on the newest connection (one IN transfer).
    void sendIn(const std::vector<uint8_t>& bytes);
    // Sends raw connection bytes on the newest connection (to break off a transfer).
    void sendRaw(const std::vector<uint8_t>& bytes);

  private:
    struct Connection;
    void serve();
    // Closes every socket; called with mutex_ held, by the serving thread or after it ended.
    void closeAll();
    void handleIoctl(Connection& c, uint32_t code, std::vector<uint8_t> bytes);
    void handleOut(const uint8_t* bytes, size_t n);
    std::vector<uint8_t> modelAnswer(const ControlRequest& r);
    void sendFrame(int fd, const std::vector<uint8_t>& frame);

    std::filesystem::path folder_;
    std::string name_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    bool unplugRequested_ = false;
    bool unplugged_ = false;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::mutex sendMutex_;

    uint32_t serial_ = 1234;
    uint32_t part_ = 5;
    uint8_t drainCount_ = 0;
    std::deque<uint8_t> outcomes_;
    Override override_;
    std::vector<ControlRequest> requests_;
    std::vector<uint8_t> out_;
    std::vector<std::vector<uint8_t>> uploads_;
    // Upload in progress: bytes still expected as image, and whether it is all zeros.
    size_t uploadRemaining_ = 0;
    bool uploading_ = false;
    uint8_t picFlags_ = 0;
};

// Builds one IN packet: sync, reserved, length word, address, data, space, counter.
std::vector<uint8_t> inPacket(uint32_t address, const std::vector<uint8_t>& data, uint16_t counter,
                              uint32_t flags = 0, uint16_t space = 0, uint16_t reserved = 0);

// A fresh private device folder under the system's temporary folder; removed on destruction.
class TempDeviceFolder {
  public:
    TempDeviceFolder();
    ~TempDeviceFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace trlab::test
