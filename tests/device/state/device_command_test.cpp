/*
 * Runs the device command queue against a fake device and checks what is sent, when, and which
 * callback ends a request. A test maps the channel with initChannel, hands in requests with queue,
 * opens the gate with setCommandReady and plays the device's reply with answer. What went out is
 * read from device.ops through sentValues, what came back from events, which both callbacks append
 * to. A request ends by an answer or by a timeout, and the next one goes out after that.
 */
#include "device/state/device_command.h"

#include <gtest/gtest.h>

#include <string>

#include "device/state/command_handling.h"
#include "fake_device.h"

namespace trlab {
namespace {

using testing::FakeDevice;
using testing::OutOp;
using namespace std::chrono_literals;

constexpr std::uint32_t kCodeAddress = 0x9000;
constexpr std::uint32_t kDataAddress = 0xA000;

struct Request {
    std::vector<std::string>* events;
    int id;
};

// The user pointer handed to queueDeviceCommand comes back here, so an event names the request
// that ended: request 0 answered with 8 bytes gives "complete 0 8".
void recordComplete(impl::DeviceCore&, const std::uint8_t*, std::uint32_t length, void* user) {
    auto* r = static_cast<Request*>(user);
    r->events->push_back("complete " + std::to_string(r->id) + " " + std::to_string(length));
}

void recordTimeout(impl::DeviceCore&, void* user) {
    auto* r = static_cast<Request*>(user);
    r->events->push_back("timeout " + std::to_string(r->id));
}

// Builds the 32-byte record that maps the channel: eight words in the host's byte order, with the
// code address in word 0, the data address in word 4 and the data stride in word 6.
std::vector<std::uint8_t> channelRecord(std::uint32_t dataStride) {
    std::vector<std::uint8_t> payload(32);
    const std::uint32_t words[8] = {kCodeAddress, 0, 8, 1, kDataAddress, 0, dataStride, 1};
    std::memcpy(payload.data(), words, sizeof(words));
    return payload;
}

class DeviceCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        // The requests are filled in before a test queues one, because queue passes the address of
        // an element; growing the vector afterwards could move the elements and leave those
        // pointers dangling.
        for (int i = 0; i < 200; ++i) {
            requests.push_back({&events, i});
        }
    }

    void initChannel() {
        const auto record = channelRecord(64);
        ASSERT_EQ(initDeviceCommandChannel(device, nullptr, nullptr, 1, "CMDCHAN ", record.data(),
                                           static_cast<std::uint32_t>(record.size())),
                  QX_SUCCESS);
    }

    QXResult_enum queue(int id, std::uint32_t code, const void* payload = nullptr,
                        std::uint32_t length = 0) {
        // The value is 100 plus the id, so a written value tells which request went out: 101 is
        // request 1.
        return queueDeviceCommand(device, &recordComplete, &recordTimeout, &requests[id], code,
                                  100 + id, payload, length);
    }

    // Data arriving at the channel's data address counts as the answer to the request in flight;
    // its length is passed on to the complete callback.
    QXResult_enum answer(std::uint32_t length = 8) {
        std::vector<std::uint8_t> packet(length, 0xAB);
        return DeviceStateUpdateRegisters(device, kDataAddress, length, packet.data());
    }

    // The code words sent so far, as the values that went with them.
    std::vector<std::uint32_t> sentValues() {
        std::vector<std::uint32_t> values;
        for (const OutOp& op : device.ops) {
            // A request writes the word behind the code address once, so counting these writes
            // counts the requests sent.
            if (op.kind == OutOp::kWrite && op.address == kCodeAddress + 4) {
                values.push_back(op.word());
            }
        }
        return values;
    }

    DeviceState& state() { return *device.deviceState; }

    FakeDevice device{testing::nextSerial()};
    std::vector<std::string> events;
    std::vector<Request> requests;
};

TEST_F(DeviceCommandTest, RequestsWaitForReadinessAndGoOutOneAtATime) {
    initChannel();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(queue(i, DEVICE_COMMAND_DEBUG_STATUS), QX_SUCCESS);
    }
    EXPECT_TRUE(device.ops.empty());
    setCommandReady(device, true);
    // The first request is sent from within setCommandReady; the others follow one by one from
    // within the answers, with no poll in between.
    EXPECT_EQ(sentValues(), (std::vector<std::uint32_t>{100}));
    EXPECT_TRUE(state().Cmd.InFlight);
    ASSERT_EQ(answer(), QX_SUCCESS);
    EXPECT_EQ(sentValues(), (std::vector<std::uint32_t>{100, 101}));
    ASSERT_EQ(answer(), QX_SUCCESS);
    ASSERT_EQ(answer(), QX_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"complete 0 8", "complete 1 8", "complete 2 8"}));
    EXPECT_FALSE(state().Cmd.InFlight);
    EXPECT_EQ(state().Cmd.Fifo->size(), 0u);
    EXPECT_EQ(state().timerFreeCount, 4u);

    // An answer while nothing is in flight changes nothing.
    EXPECT_EQ(answer(), QX_SUCCESS);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(DeviceCommandTest, PayloadWordsThenValueThenCodeThenFlush) {
    initChannel();
    setCommandReady(device, true);
    const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(BitstreamHashUpdate(device, digest, nullptr, nullptr, nullptr), QX_SUCCESS);
    // Sixteen bytes make four payload words; then come the value, the code and the flush, 4 + 1 +
    // 1 + 1 = 7.
    ASSERT_EQ(device.ops.size(), 7u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(device.ops[i].address, kDataAddress + 4 * i);
        EXPECT_EQ(device.ops[i].length, 4u);
        EXPECT_EQ(device.ops[i].data[0], 1 + 4 * i);
    }
    EXPECT_EQ(device.ops[4].address, kCodeAddress + 4);
    EXPECT_EQ(device.ops[4].word(), 0u);
    EXPECT_EQ(device.ops[5].address, kCodeAddress);
    EXPECT_EQ(device.ops[5].word(), 17u);
    EXPECT_EQ(device.ops[6].kind, OutOp::kFlush);
}

TEST_F(DeviceCommandTest, UnansweredRequestTimesOutAfter5sAndTheNextWaitsOutTheLateAnswerGuard) {
    initChannel();
    setCommandReady(device, true);
    DeviceStateRunTimers(device, device.clock);
    ASSERT_EQ(queue(0, DEVICE_COMMAND_TAMP_UPDATE), QX_SUCCESS);
    ASSERT_EQ(queue(1, DEVICE_COMMAND_DEBUG_STATUS), QX_SUCCESS);
    DeviceStateRunTimers(device, device.clock + 4999ms);
    EXPECT_TRUE(events.empty());
    DeviceStateRunTimers(device, device.clock + 5s);
    EXPECT_EQ(events, (std::vector<std::string>{"timeout 0"}));

    // The next request waits out the guard; an answer within it is the late answer of the
    // first request and is dropped.
    EXPECT_EQ(sentValues(), (std::vector<std::uint32_t>{100}));
    ASSERT_EQ(answer(16), QX_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"timeout 0"}));
    // The guard lasts 1 s from the timeout at 5 s, so request 1 is still held at 5999 ms and goes
    // out at 6 s.
    DeviceStateRunTimers(device, device.clock + 5999ms);
    EXPECT_EQ(sentValues(), (std::vector<std::uint32_t>{100}));
    DeviceStateRunTimers(device, device.clock + 6s);
    EXPECT_EQ(sentValues(), (std::vector<std::uint32_t>{100, 101}));
    ASSERT_EQ(answer(16), QX_SUCCESS);
    EXPECT_EQ(events.back(), "complete 1 16");
    DeviceStateRunTimers(device, device.clock + 20s);
    EXPECT_EQ(events.size(), 2u);  // the second request's timer was cancelled
}

TEST_F(DeviceCommandTest, QueueLimitsAndChannelRecordChecks) {
    const std::uint32_t range = 7;
    // Before the channel's record is processed only requests without payload are accepted.
    EXPECT_EQ(RangeUpdate(device, 0, range, nullptr, nullptr, nullptr), QX_ERROR_LENGTH);
    EXPECT_EQ(state().Cmd.Fifo->size(), 0u);
    const auto shortRecord = channelRecord(64);
    EXPECT_EQ(
        initDeviceCommandChannel(device, nullptr, nullptr, 1, "CMDCHAN ", shortRecord.data(), 31),
        QX_ERROR_LENGTH);
    initChannel();
    // Four bytes more than the stride of 64 that initChannel puts into the record.
    const std::uint8_t tooLong[68] = {};
    EXPECT_EQ(queue(0, DEVICE_COMMAND_RANGE_UPDATE, tooLong, sizeof(tooLong)), QX_ERROR_LENGTH);

    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(queue(i, DEVICE_COMMAND_GAIN), QX_SUCCESS) << i;
    }
    EXPECT_EQ(queue(128, DEVICE_COMMAND_GAIN), QX_WARNING_OVERFLOW);
    setCommandReady(device, true);
    // The request just sent stays in the Fifo until it is answered, so the count is still 128 and
    // the next request is refused.
    EXPECT_EQ(sentValues().size(), 1u);
    EXPECT_EQ(queue(129, DEVICE_COMMAND_GAIN), QX_WARNING_OVERFLOW);  // in flight counts

    // Processing the record again replaces its two map rows; queued requests stay.
    const int codeRow = state().Cmd.CodeRow;
    initChannel();
    EXPECT_NE(state().Cmd.CodeRow, codeRow);
    EXPECT_EQ(state().Cmd.Fifo->size(), 128u);
    // Two rows and not four: those of the first record are gone.
    EXPECT_EQ(state().featureMap.filledCount, 2u);
}

TEST_F(DeviceCommandTest, ClearingReadinessKeepsTheRequestInFlight) {
    initChannel();
    setCommandReady(device, true);
    ASSERT_EQ(queue(0, DEVICE_COMMAND_GAIN), QX_SUCCESS);
    ASSERT_EQ(queue(1, DEVICE_COMMAND_GAIN), QX_SUCCESS);
    setCommandReady(device, false);
    // The answer completes request 0 although the channel is no longer ready; readiness gates
    // sending, not receiving.
    ASSERT_EQ(answer(), QX_SUCCESS);
    EXPECT_EQ(events, (std::vector<std::string>{"complete 0 8"}));
    EXPECT_EQ(sentValues().size(), 1u);  // the next waits for readiness
    setCommandReady(device, true);
    EXPECT_EQ(sentValues().size(), 2u);
}

}  // namespace
}  // namespace trlab
