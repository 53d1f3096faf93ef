// A device object for tests: records the OUT stream it is given, runs on a settable clock,
// and records tree-change notifications and feature-list deliveries.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_state.h"
#include "foundations/buffer_fifo.h"
#include "tree/value_record.h"

namespace trlab::testing {

// One OUT-stream operation: a register write (address and data), a read request
// (address and length) or a flush.
struct OutOp {
    // For a write, length is what was announced and data fills up as chunks come; a read request
    // leaves data empty.
    enum Kind { kWrite, kRead, kFlush } kind;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;

    // The first four bytes in host order; missing bytes count as 0, so {1, 2} reads as 0x0201 on a
    // little-endian machine.
    std::uint32_t word() const {
        std::uint32_t w = 0;
        std::memcpy(&w, data.data(), data.size() < 4 ? data.size() : 4);
        return w;
    }
};

class FakeDevice : public impl::DeviceCore {
  public:
    explicit FakeDevice(std::uint32_t serialNumber)
        : DeviceCore(makeOutputFifo(), makeInputFifo()) {
        serial = serialNumber;
    }
    // The state is destroyed here, while the object is still a FakeDevice: virtual calls made on
    // the way reach these overrides and the recording vectors still exist.
    ~FakeDevice() override {
        if (deviceState) {
            DeviceStateDestroy(*this);
        }
    }

    void queueWriteBegin(std::uint32_t address, std::uint32_t length) override {
        ASSERT_FALSE(writeOpen_) << "write begin inside a write";
        ops.push_back({OutOp::kWrite, address, length, {}});
        // A write of length 0 is complete at once and expects no data.
        writeOpen_ = length > 0;
    }
    void queueWriteData(const std::uint8_t* data, std::uint32_t count) override {
        ASSERT_TRUE(writeOpen_) << "write data without begin";
        OutOp& op = ops.back();
        op.data.insert(op.data.end(), data, data + count);
        ASSERT_LE(op.data.size(), op.length);
        // The write closes when the announced length is reached. With length 8 and chunks of 4, it
        // stays open after the first (4 < 8) and closes after the second; a third chunk fails the
        // test.
        writeOpen_ = op.data.size() < op.length;
    }
    // The request is just recorded. No data comes back by itself, so a test has to deliver the
    // answer.
    void queueRequestData(std::uint32_t address, std::uint32_t length) override {
        ASSERT_FALSE(writeOpen_) << "read request inside a write";
        ops.push_back({OutOp::kRead, address, length, {}});
    }
    void flush() override { ops.push_back({OutOp::kFlush, 0, 0, {}}); }

    DeviceTime now() const override { return clock; }

    QXResult_enum onFeatureListData(FeatureItem*, std::uint32_t address, std::uint32_t,
                                    const std::uint8_t* data, std::uint32_t length) override {
        // The bytes are copied, so a delivery can be examined after the caller's buffer is gone.
        // The list itself is not processed.
        featureListDeliveries.emplace_back(address, std::vector<std::uint8_t>(data, data + length));
        return QX_SUCCESS;
    }

    void notifyDeviceTree(const std::shared_ptr<TreeNode>& node, std::uint32_t kind) override {
        // Holding the shared pointer keeps a reported node alive for as long as the record is
        // kept.
        notifications.emplace_back(node, kind);
    }

    void advance(std::chrono::microseconds d) { clock += d; }

    std::vector<OutOp> ops;
    // A fixed start makes times repeatable; the clock stands still until a test moves it.
    DeviceTime clock = DeviceTime(std::chrono::seconds(1700000000));
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> featureListDeliveries;
    std::vector<std::pair<std::shared_ptr<TreeNode>, std::uint32_t>> notifications;

  private:
    bool writeOpen_ = false;
};

// A value record read back from a device's output FIFO.
struct Reply {
    ParamValueHeader header;
    std::vector<std::uint8_t> value;

    // The value must hold at least 8 bytes; the size is not checked here. The same goes for
    // number(), and the caller picks the one that fits the record's type.
    std::int64_t integer() const {
        std::int64_t v = 0;
        std::memcpy(&v, value.data(), 8);
        return v;
    }
    double number() const {
        double v = 0;
        std::memcpy(&v, value.data(), 8);
        return v;
    }
};

// Takes blocks until the FIFO has none left, so a second call returns just what was written since
// the first.
inline std::vector<Reply> drainReplies(impl::DeviceCore& device) {
    std::vector<Reply> replies;
    for (;;) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(device.outputFifo, 0);
        if (!block.isValid()) {
            break;
        }
        Reply reply;
        reply.header = readParamValueHeader(block.data());
        // The value is copied out before the commit gives the block back. Without the commit the
        // next round would meet the same block again.
        reply.value.assign(block.data() + kParamValueHeaderSize, block.end());
        replies.push_back(std::move(reply));
        block.commit();
    }
    return replies;
}

// Collects the log lines (the device engine's among them) while it lives.
class LogCapture {
  public:
    // The observer holds this object's address, so the object must stay where it is. Nested
    // captures have to end in reverse order, since each puts back the observer it replaced.
    LogCapture() {
        previous_ = logging::setLogObserver(
            [this](logging::severity_level severity, const std::string& text) {
                lines.emplace_back(severity, text);
            });
    }
    ~LogCapture() { logging::setLogObserver(previous_); }

    bool contains(const std::string& fragment) const {
        for (const auto& line : lines) {
            if (line.second.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Counts lines, not occurrences: a line that holds the fragment twice adds 1.
    int count(const std::string& fragment) const {
        int n = 0;
        for (const auto& line : lines) {
            n += line.second.find(fragment) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    std::vector<std::pair<logging::severity_level, std::string>> lines;

  private:
    logging::LogObserver previous_;
};

// A fresh serial number per test, so that device trees never collide.
inline std::uint32_t nextSerial() {
    // The first serial is 5001. An inline function has one static for the whole program, so test
    // files linked together share the sequence.
    static std::uint32_t serial = 5000;
    return ++serial;
}

}  // namespace trlab::testing
