// The device object and the device group against simulated instruments, in-process: the
// bring-up and the loop run on the test's thread, the instruments behind their sockets in a
// private device folder.
#include "device/loop/device_enc_fx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "device/bringup/feature_list.h"
#include "device/loop/device_group_enc_fx2.h"
#include "device/loop/stream_room.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "fake_device.h"
#include "foundations/exception_carrier.h"
#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "sim/sim_rack.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher_tree.h"
#include "tree/path_resolution.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

using testing::LogCapture;

// Polls a condition another thread makes true; gives up after a generous limit.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RecordingRegistry : public DeviceDiscoveryRegistry {
  public:
    void addDevice(const std::string& serial, const std::string& type, const std::string& iface,
                   bool available, const std::string& owner, const std::string& status,
                   const std::string&) override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("add " + serial + " " + type + " " + iface + " " + (available ? "1" : "0") +
                        " " + owner + " " + status);
    }
    void setDeviceConnected(const std::string& serial, const std::string& connected) override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("connected " + serial + " " + connected);
    }
    void removeDevice(const std::string& serial) override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("remove " + serial);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

class DeviceObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/verodove-bringup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("VERODOVE_USB_DIR", folder_.c_str(), 1);
        rack_ = std::make_unique<SimRack>(folder_);
    }
    void TearDown() override {
        rack_.reset();
        ::unsetenv("VERODOVE_USB_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::shared_ptr<SimInstrument> plug(const std::string& name, std::uint32_t serial,
                                        bool imageRunning,
                                        SimDeviceType type = SimDeviceType::kKT5LI) {
        SimInstrumentOptions options;
        options.name = name;
        options.serial = serial;
        options.imageRunning = imageRunning;
        options.deviceType = type;
        auto instrument = rack_->add(options);
        EXPECT_TRUE(instrument);
        EXPECT_TRUE(rack_->find(name)->plug());
        return instrument;
    }

    std::shared_ptr<impl::DeviceEncFX2Impl> open(const std::string& name) {
        identity_ = std::make_shared<DeviceID_KT5USB>(toDevicePath(name));
        return std::make_shared<impl::DeviceEncFX2Impl>(carrier_, identity_, kt5FeatureInitMap());
    }

    // Runs loop passes until `done` holds; false after `passes` passes.
    static bool runUntil(impl::DeviceEncFX2Impl& device, const std::function<bool()>& done,
                         int passes = 100) {
        for (int i = 0; i < passes && !done(); ++i) {
            device.run();
        }
        return done();
    }

    // Runs until the feature list is processed and the connect-time requests to the device's
    // processor are answered, so that a test muting the instrument afterwards leaves none of
    // them to time out (a hash request without answer ends the loop as an old bitstream).
    static bool bringUp(impl::DeviceEncFX2Impl& device) {
        const DeviceState& state = *device.deviceState;
        return runUntil(device, [&] {
            return state.featureListState == FeatureListState::kDone && state.Cmd.Fifo &&
                   state.Cmd.Fifo->size() == 0 && !state.Cmd.InFlight;
        });
    }

    // Brings up the device of a plugged instrument, then mutes the instrument: from here on
    // only the blocks a test emits arrive (the instrument's own pushes would take places in a
    // pass or be counted).
    void bringUpMuted(SimInstrument& instrument, const std::string& name,
                      std::shared_ptr<impl::DeviceEncFX2Impl>& device) {
        device = open(name);
        device->pre();
        ASSERT_TRUE(bringUp(*device));
        instrument.setInMuted(true);
        device->run();  // takes in whatever was still on its way
    }

    // Emits `count` one-word blocks at `address`, the first byte counting up, and waits until
    // they have reached the host's driver (a read phase ends as soon as messages wait and no
    // data is there).
    void emitBlocks(SimInstrument& instrument, const std::string& name, std::uint32_t address,
                    int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint8_t word[4] = {static_cast<std::uint8_t>(i), 0, 0, 0};
            instrument.emitBlockThroughMute(address, word);
        }
        ASSERT_TRUE(eventually([&] { return rack_->find(name)->inReadByHost(); }));
    }

    // The silent passes `log` tells of: its lines written as themselves and the counts of its
    // summed lines (which name the instrument when it was not announced yet), once the process's
    // summary has written what waits. The summary is cleared (its flush looked into the future).
    static int silentPassesLogged(const LogCapture& log) {
        ProcessLogSummary().flush(LogSummary::Clock::now() + LogSummary::kInterval);
        ProcessLogSummary().clear();
        const std::string lead = "Device loop passes found their instruments silent ";
        int passes = 0;
        for (const auto& [severity, text] : log.lines) {
            const std::size_t sum = text.find(lead);
            if (text == "Warning: Incrementing aliveCounter_i ...") {
                ++passes;
            } else if (sum != std::string::npos && sum < text.find("; the latest: ")) {
                passes += std::atoi(text.c_str() + sum + lead.size());
            }
        }
        return passes;
    }

    std::filesystem::path folder_;
    std::unique_ptr<SimRack> rack_;
    std::shared_ptr<DeviceID> identity_;
    exception::ExceptionCarrier carrier_;
};

TEST_F(DeviceObjectTest, DeviceWithoutImageIsProgrammed) {
    auto instrument = plug("kt5-a", 4711, false);
    auto device = open("kt5-a");
    LogCapture log;
    device->pre();
    EXPECT_EQ(device->serial, 4711u);
    EXPECT_TRUE(log.contains("Firmware Version: 2.10."));
    EXPECT_TRUE(log.contains("Got QXSerial: 4711"));
    EXPECT_TRUE(log.contains("No bitstream running."));
    EXPECT_TRUE(log.contains("Program bitstream."));
    EXPECT_TRUE(log.contains("EncFX2Configure done with PIC flags 0x88"));
    EXPECT_TRUE(device->programmed);
    EXPECT_TRUE(instrument->imageRunning());
    EXPECT_EQ(device->deviceState->deferredWriteState, 0);
    EXPECT_EQ(device->deviceName(), "DEV4711");
}

TEST_F(DeviceObjectTest, RunningImageIsProgrammedOnlyWhenForced) {
    auto instrument = plug("kt5-a", 10, true);
    {
        auto device = open("kt5-a");
        LogCapture log;
        device->pre();
        EXPECT_FALSE(device->programmed);
        EXPECT_FALSE(log.contains("Program bitstream."));
    }
    const auto startsBefore = instrument->imageStarts();
    auto device = open("kt5-a");
    device->setProgAlways(true);
    device->pre();
    EXPECT_TRUE(device->programmed);
    EXPECT_GT(instrument->imageStarts(), startsBefore);
}

TEST_F(DeviceObjectTest, FailedUploadClearsPipesAndEndsTheBringUp) {
    auto instrument = plug("kt5-a", 10, false);
    instrument->failUploads(10);
    auto device = open("kt5-a");
    LogCapture log;
    EXPECT_THROW(device->pre(), QXException);
    EXPECT_FALSE(device->programmed);
}

TEST_F(DeviceObjectTest, LoopDownloadsTheListAndRegistersTheDeviceOnce) {
    plug("kt5-a", 77, true, SimDeviceType::kKT5IS);
    auto registry = std::make_shared<RecordingRegistry>();
    {
        auto device = open("kt5-a");
        device->setDiscoveryRegistry(registry);
        device->pre();
        LogCapture log;
        ASSERT_TRUE(runUntil(*device, [&] {
            return device->deviceState->featureListState == FeatureListState::kDone;
        }));
        EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
        ASSERT_TRUE(runUntil(*device, [&] { return device->discoveryRegistered(); }));
        EXPECT_EQ(deviceTypeFromFlags(device->deviceFlags), "KT5IS");
        runUntil(
            *device, [] { return false; }, 3);
        EXPECT_EQ(registry->taken(),
                  (std::vector<std::string>{"add DEV77 KT5IS USB 1 USB In use by USB",
                                            "connected DEV77 USB"}));
        // Seventeen group roots below the device node.
        int roots = 0;
        for (const auto& child : device->deviceState->tree->node->children()) {
            roots += child->kind() != kNodeKindUnset && child->orderIndex() != 1 &&
                             child->orderIndex() != 5 && child->orderIndex() != 6
                         ? 1
                         : 0;
        }
        EXPECT_EQ(roots, 17);
    }
    EXPECT_EQ(registry->taken().back(), "remove DEV77");
}

TEST_F(DeviceObjectTest, InvalidAddressRestartsTheDownload) {
    auto instrument = plug("kt5-a", 78, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(runUntil(
        *device, [&] { return device->deviceState->featureListState == FeatureListState::kDone; }));
    LogCapture log;
    const std::uint8_t word[4] = {1, 2, 3, 4};
    instrument->emitBlock(0x13FFFFFC, word);  // still valid: delivered and ignored
    instrument->emitBlock(0x14000000, word);
    ASSERT_TRUE(runUntil(*device, [&] { return log.contains("Got invalid address"); }));
    EXPECT_TRUE(log.contains("Got invalid address 0x14000000."));
    EXPECT_FALSE(log.contains("0x13fffffc"));
    EXPECT_TRUE(log.contains("Resetting FX2 controller."));
    // The next pass asks for the feature list again (on a fast machine it may even finish
    // processing it within that pass, so the state alone does not show the restart).
    instrument->clearTrace();
    device->run();
    const std::uint32_t listAddress = device->deviceState->featureListAddress;
    EXPECT_TRUE(eventually([&] {
        const auto trace = instrument->trace();
        return std::any_of(trace.begin(), trace.end(), [&](const SimTraceEntry& entry) {
            return entry.kind == SimTraceEntry::Kind::kReadRequest && entry.address == listAddress;
        });
    }));
    ASSERT_TRUE(runUntil(
        *device, [&] { return device->deviceState->featureListState == FeatureListState::kDone; }));
}

// The loop that ends takes no more commands: its tree's input is closed at once, so that a
// client's command is refused now rather than wait for a later scan to drop the object.
TEST_F(DeviceObjectTest, UnpluggedDeviceEndsTheLoopAndRefusesFurtherCommands) {
    plug("kt5-a", 79, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(runUntil(
        *device, [&] { return device->deviceState->featureListState == FeatureListState::kDone; }));
    const DispatcherTreePtr tree = device->deviceState->tree;
    rack_->find("kt5-a")->unplug();
    EXPECT_THROW(runUntil(
                     *device, [] { return false; }, 20),
                 QXException);
    {
        std::lock_guard guard(tree->lock);
        EXPECT_TRUE(tree->inputClosed);
    }
    const std::uint16_t requester = 7;
    std::vector<RefusedCommand> refused;
    DispatcherSendWait wait{[] { return false; }};
    wait.refused = &refused;
    NodeSet set;
    {
        std::shared_lock guard(commandLock());
        set = DispatcherFindNodes("", "/dev79/raw/read/address");
    }
    EXPECT_EQ(DispatcherSendSetInteger(&requester, 1, set, 5, &wait), 0u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, CommandRefusal::OwnerGone);
}

TEST_F(DeviceObjectTest, QueuedMessagesAreHandledFiftyPerPass) {
    plug("kt5-a", 80, true);
    auto device = open("kt5-a");
    device->pre();
    for (int i = 0; i < 120; ++i) {
        // Gets of an EPId that does not exist: refused and consumed.
        std::vector<std::uint8_t> bytes(kNodeActionHeaderSize, 0);
        writeLE<std::uint32_t>(bytes.data(), NODE_ACTION_GET_VALUE);
        writeLE<std::uint16_t>(bytes.data() + 6, 0xFFFF);
        writeLE<std::uint32_t>(bytes.data() + 8, 0x7FFFFFF0);
        QXFifo::DataAccessor<QXFifo::WriterPolicy> slot(device->inputFifo,
                                                        static_cast<unsigned>(bytes.size()));
        ASSERT_TRUE(slot.isValid());
        std::copy(bytes.begin(), bytes.end(), slot.data());
        slot.commit();
    }
    std::vector<unsigned> left;
    for (int pass = 0; pass < 3; ++pass) {
        device->run();
        left.push_back(device->inputFifo->size());
    }
    EXPECT_EQ(left, (std::vector<unsigned>{70, 20, 0}));
}

// Queues `count` gets of an EPId that does not exist: each is refused and consumed.
void queueUnknownGets(impl::DeviceEncFX2Impl& device, int count) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> bytes(kNodeActionHeaderSize, 0);
        writeLE<std::uint32_t>(bytes.data(), NODE_ACTION_GET_VALUE);
        writeLE<std::uint16_t>(bytes.data() + 6, 0xFFFF);
        writeLE<std::uint32_t>(bytes.data() + 8, 0x7FFFFFF0);
        QXFifo::DataAccessor<QXFifo::WriterPolicy> slot(device.inputFifo,
                                                        static_cast<unsigned>(bytes.size()));
        ASSERT_TRUE(slot.isValid());
        std::copy(bytes.begin(), bytes.end(), slot.data());
        slot.commit();
    }
}

// Routes blocks at `address` to the raw-read node and counts them there; `result` says what
// each delivery answers.
void countRawBlocks(impl::DeviceEncFX2Impl& device, std::uint32_t address, int& delivered,
                    std::function<QXResult_enum(int)> result) {
    DeviceState& state = *device.deviceState;
    state.rawReadAddress = address;
    DeviceStateEPNodePtr raw = DeviceStateEPNodesGet(state.epNodes, state.rawDataEPId);
    ASSERT_TRUE(raw);
    raw->updateData = [&delivered, result](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                           const std::uint8_t*,
                                           std::uint32_t) { return result(++delivered); };
}

TEST_F(DeviceObjectTest, BlocksPerPassAre50WhileMessagesWaitElse500) {
    constexpr std::uint32_t kRawAddress = 0x13000000;
    struct Pass {
        unsigned messagesLeftAfter;
        int blocksRead;
    };
    // 120 messages: 50 per pass, so the first two passes find messages waiting after theirs.
    const Pass passes[] = {{70, 50}, {20, 50}, {0, 500}, {0, 100}};
    auto instrument = plug("kt5-a", 81, true);
    std::shared_ptr<impl::DeviceEncFX2Impl> device;
    ASSERT_NO_FATAL_FAILURE(bringUpMuted(*instrument, "kt5-a", device));
    int delivered = 0;
    countRawBlocks(*device, kRawAddress, delivered, [](int) { return QX_SUCCESS; });
    queueUnknownGets(*device, 120);
    ASSERT_NO_FATAL_FAILURE(emitBlocks(*instrument, "kt5-a", kRawAddress, 700));
    for (std::size_t i = 0; i < std::size(passes); ++i) {
        const int before = delivered;
        device->run();
        EXPECT_EQ(device->inputFifo->size(), passes[i].messagesLeftAfter) << "pass " << i;
        EXPECT_EQ(delivered - before, passes[i].blocksRead) << "pass " << i;
    }
}

// A block that meets a full FIFO is dropped and the loop throttles, one block at a time; the
// line it writes for that is summed, as for every block it cannot handle: a stream whose
// buffer stays full meets it with every block, and used to write a line per block (4,291 in
// 20 s). A kind's burst is written as it comes, naming the instrument; the rest come as one
// line with their count once the summary's interval has passed.
TEST_F(DeviceObjectTest, BlocksMeetingAFullFifoAreDroppedAndTheirLinesSummed) {
    constexpr std::uint32_t kRawAddress = 0x13000000;
    constexpr int kBlocks = 24;
    auto instrument = plug("kt5-a", 82, true);
    std::shared_ptr<impl::DeviceEncFX2Impl> device;
    ASSERT_NO_FATAL_FAILURE(bringUpMuted(*instrument, "kt5-a", device));
    int delivered = 0;
    // Every block but the first finds the FIFO full; blocks 4 and 6 fail otherwise.
    countRawBlocks(*device, kRawAddress, delivered, [](int n) {
        return n == 1 ? QX_SUCCESS : n == 4 || n == 6 ? QX_ERROR_LENGTH : QX_WARNING_OVERFLOW;
    });
    ASSERT_NO_FATAL_FAILURE(emitBlocks(*instrument, "kt5-a", kRawAddress, kBlocks));
    ProcessLogSummary().clear();
    struct Cleared {
        ~Cleared() { ProcessLogSummary().clear(); }  // the flush below looked into the future
    } cleared;
    LogCapture log;
    device->run();
    EXPECT_EQ(delivered, kBlocks);
    const std::string name = "DEV" + std::to_string(device->serial) + ": ";
    EXPECT_EQ(log.count("throttle"), LogSummary::kBurst);
    EXPECT_TRUE(log.contains(name + "Can't handle data -> throttle device loop, Address=13000000, "
                                    "Length=4 (MessageCount=2)"));
    EXPECT_EQ(log.count("handlerStatus"), 2) << "within the burst";
    EXPECT_TRUE(log.contains(
        name +
        "Can't handle data, handlerStatus=8010, Address=13000000, Length=4 (MessageCount=6)"));

    ProcessLogSummary().flush(LogSummary::Clock::now() + LogSummary::kInterval);
    EXPECT_EQ(log.count("throttle"), LogSummary::kBurst + 1);
    // Blocks 2 to kBlocks but 4 and 6 throttled, the burst's written as themselves.
    EXPECT_TRUE(log.contains("Device loops dropped blocks for full stream buffers and throttled " +
                             std::to_string(kBlocks - 3 - LogSummary::kBurst) +
                             " times by 1 instrument in the last "));
    EXPECT_TRUE(log.contains("; the latest: " + name +
                             "Can't handle data -> throttle device loop, Address=13000000, "
                             "Length=4 (MessageCount=" +
                             std::to_string(kBlocks) + ")"));
    EXPECT_EQ(log.count("handlerStatus"), 2) << "nothing of that kind was summed";
    // Nothing is delivered a second time.
    device->run();
    EXPECT_EQ(delivered, kBlocks);
}

TEST_F(DeviceObjectTest, DataWaitsInTheDriverWhileAStreamBufferHasNoRoomForAPass) {
    constexpr std::uint32_t kRawAddress = 0x13000000;
    auto instrument = plug("kt5-a", 84, true);
    std::shared_ptr<impl::DeviceEncFX2Impl> device;
    ASSERT_NO_FATAL_FAILURE(bringUpMuted(*instrument, "kt5-a", device));
    // The loop's clock, stepped by the test past the wait for room.
    std::atomic<std::uint64_t> clockUs{1000000};
    device->io().setTimeOfDaySource([&] { return clockUs.load(); });
    int delivered = 0;
    countRawBlocks(*device, kRawAddress, delivered, [](int) { return QX_SUCCESS; });
    // The device's first stream buffer, filled by hand (the test's thread is the device's)
    // until a pass would not fit; nothing drains it, as when the dispatcher is held up.
    std::shared_ptr<BufferFifoBase> stream;
    for (const auto& weak : device->deviceState->streamBuffers) {
        if ((stream = weak.lock())) {
            break;
        }
    }
    ASSERT_TRUE(stream) << "a device has stream nodes";
    const auto fill = [&] {
        while (stream->hasRoomFor(kStreamPassRoomBytes, kStreamPassRoomMessages)) {
            QXFifo::DataAccessor<QXFifo::WriterPolicy> block(stream.get(), 0x40000);
            ASSERT_TRUE(block.isValid());
            block.commit();
        }
    };
    const auto drain = [&] {
        while (stream->size() > 0) {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(stream.get(), 0);
            block.commit();
        }
    };

    fill();
    ASSERT_NO_FATAL_FAILURE(emitBlocks(*instrument, "kt5-a", kRawAddress, 5));
    LogCapture log;
    const std::uint32_t silentPasses = device->aliveCounter();
    for (int i = 0; i < 3; ++i) {
        device->run();
    }
    EXPECT_EQ(delivered, 0) << "the blocks wait in the driver";
    EXPECT_EQ(device->aliveCounter(), silentPasses) << "a pass that waits for room is not silent";
    EXPECT_FALSE(log.contains("Can't handle data"));
    // More than the driver reads ahead: the driver stops reading and the rest waits in the
    // instrument until there is room.
    const std::vector<std::uint8_t> large(256u << 10, 0x5A);
    const int largeBlocks = static_cast<int>(UsbDeviceFile::kInReadAhead / large.size()) + 2;
    for (int i = 0; i < largeBlocks; ++i) {
        instrument->emitBlockThroughMute(kRawAddress, large);
    }
    ASSERT_TRUE(
        eventually([&] { return device->io().inBytesWaiting() >= UsbDeviceFile::kInReadAhead; }));
    EXPECT_FALSE(rack_->find("kt5-a")->inReadByHost()) << "the instrument holds the rest";
    device->run();
    EXPECT_EQ(delivered, 0);
    drain();
    EXPECT_TRUE(runUntil(*device, [&] { return delivered >= 5 + largeBlocks; }));
    EXPECT_TRUE(rack_->find("kt5-a")->inReadByHost());
    device->run();
    EXPECT_EQ(delivered, 5 + largeBlocks) << "once there is room, every block comes, none twice";

    // A stream buffer that nobody drains keeps the data in the driver for a second at most: then
    // the loop reads again, so that replies and the other streams flow.
    fill();
    const int deliveredBefore = delivered;
    ASSERT_NO_FATAL_FAILURE(emitBlocks(*instrument, "kt5-a", kRawAddress, 3));
    device->run();
    clockUs += impl::DeviceEncFX2Impl::kStreamRoomWaitLimitUs - 1;
    device->run();
    EXPECT_EQ(delivered, deliveredBefore) << "still within the wait";
    clockUs += 1;
    device->run();
    EXPECT_EQ(delivered, deliveredBefore + 3);
}

// Every interval of its clock the loop tells its stream buffers the time, so that each goes
// round a lap that follows its stream: one that sends nothing goes round the smallest, one that
// sent 16 MiB in an interval a lap of more than that from the end of the interval on.
TEST_F(DeviceObjectTest, StreamBuffersAreToldTheTimeEveryInterval) {
    auto instrument = plug("kt5-a", 85, true);
    std::shared_ptr<impl::DeviceEncFX2Impl> device;
    ASSERT_NO_FATAL_FAILURE(bringUpMuted(*instrument, "kt5-a", device));
    std::atomic<std::uint64_t> clockUs{1000000};
    device->io().setTimeOfDaySource([&] { return clockUs.load(); });
    std::shared_ptr<BufferFifoBase> stream;
    for (const auto& weak : device->deviceState->streamBuffers) {
        if ((stream = weak.lock())) {
            break;
        }
    }
    auto* fifo = dynamic_cast<EndpointStreamFifo*>(stream.get());
    ASSERT_NE(fifo, nullptr) << "a device has stream nodes";
    const std::uint64_t interval =
        std::chrono::duration_cast<std::chrono::microseconds>(kStreamRateInterval).count();
    device->run();  // the first pass on this clock
    clockUs += interval;
    device->run();
    EXPECT_EQ(fifo->lap().bytes, EndpointStreamFifo::kLapFloorBytes);
    EXPECT_EQ(fifo->lap().slots, EndpointStreamFifo::kLapFloorSlots);

    for (int i = 0; i < 64; ++i) {  // 16 MiB through the buffer, drained as it comes
        QXFifo::DataAccessor<QXFifo::WriterPolicy>(stream.get(), 0x40000).commit();
        QXFifo::DataAccessor<QXFifo::ReaderPolicy>(stream.get(), 0).commit();
    }
    clockUs += interval - 1;
    device->run();
    EXPECT_EQ(fifo->lap().bytes, EndpointStreamFifo::kLapFloorBytes) << "not a whole interval yet";
    clockUs += 1;
    device->run();
    EXPECT_GT(fifo->lap().bytes, 16u << 20);
}

TEST_F(DeviceObjectTest, SilentDeviceEndsTheLoopAfter51EmptyPassesInARow) {
    constexpr std::uint32_t kRawAddress = 0x13000000;
    auto instrument = plug("kt5-a", 83, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(bringUp(*device));
    instrument->setInMuted(true);
    while (device->aliveCounter() < 51) {
        device->run();
    }
    // One pass with data in between takes one away.
    const std::uint8_t word[4] = {1, 0, 0, 0};
    instrument->emitBlockThroughMute(kRawAddress, word);
    device->run();
    EXPECT_EQ(device->aliveCounter(), 50u);
    ProcessLogSummary().clear();
    LogCapture log;
    device->run();
    EXPECT_EQ(device->aliveCounter(), 51u);
    EXPECT_TRUE(log.contains("Warning: Incrementing aliveCounter_i ..."));
    EXPECT_FALSE(log.contains("Clearing bulk pipes"));
    try {
        device->run();
        FAIL() << "no exception";
    } catch (const QXDeviceException& e) {
        EXPECT_STREQ(e.what(), "Device does no more receive write data.");
    }
    EXPECT_TRUE(log.contains("Warning: Clearing bulk pipes ... (51)"));
    EXPECT_EQ(device->aliveCounter(), 0u);
}

// What a loop logs while it brings its instrument up is counted for that instrument apart:
// four impedance instruments without calibration files, brought up together, each write both
// missing files' lines with their paths, where the lines' burst held three instruments' before.
TEST_F(DeviceObjectTest, WhatABringUpLogsIsCountedForItsInstrumentApart) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string previous = saved == nullptr ? "" : saved;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);  // no calibration files there
    struct Restored {
        bool set;
        std::string value;
        ~Restored() {
            ProcessLogSummary().clear();
            set ? ::setenv("XDG_CONFIG_HOME", value.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
        }
    } restored{saved != nullptr, previous};
    std::vector<std::shared_ptr<DeviceID>> identities;
    std::vector<std::shared_ptr<impl::DeviceEncFX2Impl>> devices;
    for (std::uint32_t serial = 91; serial <= 94; ++serial) {
        const std::string name = "kt5-" + std::to_string(serial);
        plug(name, serial, true, SimDeviceType::kKT5IS);
        identities.push_back(std::make_shared<DeviceID_KT5USB>(toDevicePath(name)));
        devices.push_back(std::make_shared<impl::DeviceEncFX2Impl>(carrier_, identities.back(),
                                                                   kt5FeatureInitMap()));
    }
    ProcessLogSummary().clear();
    LogCapture log;
    for (const auto& device : devices) {
        device->pre();
    }
    const auto announced = [&] {
        return std::all_of(devices.begin(), devices.end(), [](const auto& device) {
            return device->deviceState->deviceAnnounced != 0;
        });
    };
    for (int pass = 0; pass < 1000 && !announced(); ++pass) {
        for (const auto& device : devices) {
            device->run();
        }
    }
    ASSERT_TRUE(announced());
    const auto calibrations = folder_ / "config" / "Tessaro Labs" / "Corvane" / "veRodove";
    for (std::uint32_t serial = 91; serial <= 94; ++serial) {
        for (const std::string kind : {"Internal", "User"}) {
            const std::string line =
                "No " + std::string(kind == "User" ? "user" : "internal") +
                " impedance calibration data found in " +
                (calibrations / (kind + "Calibration_DEV" + std::to_string(serial) + ".cal"))
                    .string();
            EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                    [&](const auto& each) { return each.second == line; }),
                      1)
                << line;
        }
    }
}

// Sets /DEV<serial>/RAW/READ/ADDRESS the way a client session does (the message is committed
// to the device's input FIFO and rings its doorbell).
void clientSet(std::uint32_t serial, std::int64_t value) {
    std::shared_lock guard(commandLock());
    const std::uint16_t requester = 7;
    DispatcherSendSetInteger(
        &requester, 1,
        DispatcherFindNodes("", "/dev" + std::to_string(serial) + "/raw/read/address"), value);
}

// A client that sets a device node every 10 ms, and an instrument that (when given) sends a
// block every 100 ms, on a thread of their own until the object ends.
class BusyClient {
  public:
    BusyClient(std::uint32_t serial, std::shared_ptr<SimInstrument> sending = nullptr)
        : thread_([this, serial, sending] {
              const std::uint8_t word[4] = {1, 2, 3, 4};
              for (int i = 0; !stop_; ++i) {
                  clientSet(serial, i % 100);
                  if (sending && i % 10 == 0) {
                      sending->emitBlock(0x13000000, word);
                  }
                  ++sets_;
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~BusyClient() {
        stop_ = true;
        thread_.join();
    }
    int sets() const { return sets_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sets_{0};
    std::thread thread_;
};

TEST_F(DeviceObjectTest, CommandMessageEndsTheReadPhaseAndTheWindowGoesOn) {
    auto instrument = plug("kt5-a", 85, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(bringUp(*device));
    instrument->setInMuted(true);
    device->run();  // takes in whatever was still on its way
    const auto counterBefore = device->aliveCounter();
    // A pass without messages waits its whole read window: an empty pass.
    device->run();
    EXPECT_EQ(device->aliveCounter(), counterBefore + 1);

    // A set committed while the read phase waits ends that pass before its window is over:
    // the cut pass is not an empty one and does not pause.
    ProcessLogSummary().clear();
    LogCapture log;
    std::thread client([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clientSet(85, 5);
    });
    device->run();
    client.join();
    EXPECT_EQ(device->aliveCounter(), counterBefore + 1);
    EXPECT_EQ(silentPassesLogged(log), 0);
    // The next pass takes the message and finishes the same window: one empty pass for it.
    device->run();
    EXPECT_EQ(device->inputFifo->size(), 0u);
    EXPECT_EQ(device->aliveCounter(), counterBefore + 2);
}

// A stop ends the read phase at once (the server goes down without waiting for the window),
// and counts no silence; the loop then reads nothing more. Whether the stop comes while the
// read waits or just before the pass, the pass is not an empty one.
TEST_F(DeviceObjectTest, StopEndsTheReadPhaseAtOnceWithoutCountingSilence) {
    auto instrument = plug("kt5-a", 87, true);
    identity_ = std::make_shared<DeviceID_KT5USB>(toDevicePath("kt5-a"));
    DeviceEncFX2 facade(carrier_, identity_, kt5FeatureInitMap());  // its thread is not started
    auto device = facade.getImpl();
    device->pre();
    ASSERT_TRUE(bringUp(*device));
    instrument->setInMuted(true);
    device->run();  // takes in whatever was still on its way
    const auto counterBefore = device->aliveCounter();

    ProcessLogSummary().clear();
    LogCapture log;
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        facade.stop();
    });
    device->run();
    server.join();
    EXPECT_EQ(device->aliveCounter(), counterBefore);
    EXPECT_EQ(silentPassesLogged(log), 0);
    device->run();
    EXPECT_EQ(device->aliveCounter(), counterBefore);
}

TEST_F(DeviceObjectTest, SilentInstrumentIsGivenUpAfterAbout51WindowsWhateverTheClientsSet) {
    auto instrument = plug("kt5-a", 86, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(bringUp(*device));
    instrument->setInMuted(true);
    device->run();  // an empty pass already
    const int first = static_cast<int>(device->aliveCounter());
    ASSERT_LE(first, 1);
    ProcessLogSummary().clear();
    LogCapture log;
    BusyClient client(86);
    int passes = 0;
    try {
        for (; passes < 100000; ++passes) {
            device->run();
        }
        FAIL() << "never given up";
    } catch (const QXDeviceException& e) {
        EXPECT_STREQ(e.what(), "Device does no more receive write data.");
    }
    // 52 whole windows without data in all (about 10.7 s with the pauses); the clients' sets
    // in between only cut passes short, and those count for nothing. The passes' lines are
    // summed: at most kBurst in the first 10 s.
    const auto written = std::count_if(log.lines.begin(), log.lines.end(), [](const auto& line) {
        return line.second == "Warning: Incrementing aliveCounter_i ...";
    });
    EXPECT_EQ(silentPassesLogged(log), 51 - first);
    EXPECT_LT(written, 51 - first);
    EXPECT_GT(passes, 200);  // the messages did end read phases early
    EXPECT_GT(client.sets(), 500);
}

TEST_F(DeviceObjectTest, InstrumentThatSendsIsNeverGivenUpWhileClientsAreBusy) {
    auto instrument = plug("kt5-a", 87, true);
    auto device = open("kt5-a");
    device->pre();
    ASSERT_TRUE(runUntil(
        *device, [&] { return device->deviceState->featureListState == FeatureListState::kDone; }));
    BusyClient client(87, instrument);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    std::uint32_t highest = 0;
    int passes = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_NO_THROW(device->run());
        highest = std::max(highest, device->aliveCounter());
        ++passes;
    }
    EXPECT_LT(highest, 10u);
    EXPECT_GT(passes, 200);
}

TEST_F(DeviceObjectTest, ByteCountsArePublishedWhenChangedPassCountsEveryInterval) {
    constexpr std::uint32_t kRawAddress = 0x13000000;
    auto instrument = plug("kt5-a", 84, true);
    auto device = open("kt5-a");
    device->pre();
    DeviceState& state = *device->deviceState;
    ASSERT_TRUE(bringUp(*device));
    instrument->setInMuted(true);
    device->run();  // takes in whatever was still on its way
    std::map<int, int> published;
    for (int index : {STATS_BYTES_RECEIVED, STATS_MEAN_MSG_COUNT, STATS_MEAN_POLL_COUNT}) {
        DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, state.statsEPIds[index]);
        ASSERT_TRUE(node) << index;
        node->updateData = [&published, index](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                               const std::uint8_t*, std::uint32_t) {
            ++published[index];
            return QX_SUCCESS;
        };
    }
    // Every pass waits for data longer than the statistics interval; only passes in which
    // the device sent something change the received-bytes count.
    struct Pass {
        bool deviceSends;
        int bytesReceivedPublished;
    };
    const Pass passes[] = {{false, 0}, {true, 1}, {false, 1}, {false, 1}, {true, 2}};
    int pass = 0;
    for (const Pass& p : passes) {
        if (p.deviceSends) {
            const std::uint8_t word[4] = {1, 0, 0, 0};
            instrument->emitBlockThroughMute(kRawAddress, word);
            // In the host's driver before the pass starts, however late the instrument's
            // thread runs on a busy machine.
            ASSERT_TRUE(eventually([&] { return rack_->find("kt5-a")->inReadByHost(); }));
        }
        device->run();
        ++pass;
        EXPECT_EQ(published[STATS_BYTES_RECEIVED], p.bytesReceivedPublished) << "pass " << pass;
        EXPECT_EQ(published[STATS_MEAN_MSG_COUNT], pass) << "pass " << pass;
        EXPECT_EQ(published[STATS_MEAN_POLL_COUNT], pass) << "pass " << pass;
    }
}

TEST_F(DeviceObjectTest, GroupCreatesObjectsForNewDevicesOnly) {
    plug("kt5-a", 300, true);
    plug("kt5-b", 200, true);
    auto registry = std::make_shared<RecordingRegistry>();
    DeviceGroupEncFX2 group(carrier_, registry, kt5FeatureInitMap());
    std::vector<std::shared_ptr<QXBase>> found;
    group.scan(found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(group.serials(), (std::vector<std::uint32_t>{200, 300}));
    std::vector<std::shared_ptr<QXBase>> again;
    group.scan(again);
    EXPECT_TRUE(again.empty());

    // Held elsewhere: a cleanup keeps both.
    group.cleanup();
    EXPECT_EQ(group.serials().size(), 2u);

    // One marked for reprogramming and let go: dropped, and its successor is programmed.
    auto marked = std::static_pointer_cast<DeviceEncFX2>(found[0]);
    marked->getImpl()->reprogramRequested = true;
    const std::uint32_t markedSerial = marked->getImpl()->io().getSerialNumber();
    marked.reset();
    found.erase(found.begin());
    group.cleanup();
    EXPECT_EQ(group.serials().size(), 1u);
    EXPECT_EQ(group.toProgram(), 1u);
    group.scan(again);
    ASSERT_EQ(again.size(), 1u);
    auto successor = std::static_pointer_cast<DeviceEncFX2>(again[0]);
    EXPECT_TRUE(successor->getImpl()->progAlways());
    EXPECT_EQ(successor->getImpl()->io().getSerialNumber(), markedSerial);
    EXPECT_EQ(group.toProgram(), 0u);

    group.setProgAlways(true);
    EXPECT_TRUE(std::static_pointer_cast<DeviceEncFX2>(found[0])->getImpl()->progAlways());
}

TEST_F(DeviceObjectTest, DeviceIsRegisteredForDiscoveryOnlyOnceItsFlagsArrived) {
    plug("kt5-a", 85, true);
    auto registry = std::make_shared<RecordingRegistry>();
    auto device = open("kt5-a");
    device->setDiscoveryRegistry(registry);
    device->pre();
    int passesWithoutFlags = 0;
    for (int pass = 0; pass < 100 && !device->discoveryRegistered(); ++pass) {
        const bool flagsKnown = device->deviceFlags != 0;
        device->run();
        if (!flagsKnown) {
            ++passesWithoutFlags;
            EXPECT_TRUE(registry->taken().empty()) << "pass " << pass;
        }
    }
    EXPECT_GT(passesWithoutFlags, 0);
    ASSERT_TRUE(device->discoveryRegistered());
    EXPECT_EQ(registry->taken().front(), "add DEV85 KT5LI USB 1 USB In use by USB");
}

TEST_F(DeviceObjectTest, ObjectsDroppedForReprogrammingProgramTheFirstNewOnesOfAScan) {
    plug("kt5-a", 601, true);
    plug("kt5-b", 602, true);
    auto registry = std::make_shared<RecordingRegistry>();
    DeviceGroupEncFX2 group(carrier_, registry, kt5FeatureInitMap());
    std::vector<std::shared_ptr<QXBase>> found;
    group.scan(found);
    ASSERT_EQ(found.size(), 2u);
    // Both let go, one of them marked: one object is owed a programming.
    std::static_pointer_cast<DeviceEncFX2>(found[1])->getImpl()->reprogramRequested = true;
    found.clear();
    group.cleanup();
    EXPECT_TRUE(group.serials().empty());
    EXPECT_EQ(group.toProgram(), 1u);

    std::vector<std::shared_ptr<QXBase>> again;
    group.scan(again);
    ASSERT_EQ(again.size(), 2u);
    const bool expected[] = {true, false};  // in list order, not by device
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(std::static_pointer_cast<DeviceEncFX2>(again[i])->getImpl()->progAlways(),
                  expected[i])
            << i;
    }
    EXPECT_EQ(group.toProgram(), 0u);
}

// A list that names an instrument which is gone by the time it is opened.
class VanishedDeviceList : public DeviceListBase {
  public:
    VanishedDeviceList() : DeviceListBase(1, 1) {
        auto identity = std::make_shared<DeviceID_KT5USB>(toDevicePath("kt5-gone"));
        identities_[identity->uid()] = identity;
    }
    void update() override {}
};

TEST_F(DeviceObjectTest, DeviceThatCannotBeOpenedIsADeviceError) {
    DeviceList list;
    list.addDeviceList({std::make_shared<VanishedDeviceList>()});
    auto registry = std::make_shared<RecordingRegistry>();
    DeviceGroupEncFX2 group(carrier_, registry, kt5FeatureInitMap(), list);
    std::vector<std::shared_ptr<QXBase>> found;
    EXPECT_THROW(group.scan(found), QXDeviceException);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(group.serials().empty());
}

TEST_F(DeviceObjectTest, TwoDevicesRunOnTheirOwnThreads) {
    plug("kt5-a", 501, true);
    plug("kt5-b", 502, false);
    auto registry = std::make_shared<RecordingRegistry>();
    DeviceGroupEncFX2 group(carrier_, registry, kt5FeatureInitMap());
    std::vector<std::shared_ptr<QXBase>> found;
    group.scan(found);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& device : found) {
        device->start();
    }
    auto registered = [&registry](const std::string& name) {
        for (const auto& call : registry->taken()) {
            if (call == "connected " + name + " USB") {
                return true;
            }
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(registered("DEV501") && registered("DEV502")) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(registered("DEV501"));
    EXPECT_TRUE(registered("DEV502"));
    // Unplugging one ends its thread; the other keeps running.
    auto serialOf = [](const std::shared_ptr<QXBase>& device) {
        return std::static_pointer_cast<DeviceEncFX2>(device)->getImpl()->io().getSerialNumber();
    };
    if (serialOf(found[0]) != 501) {
        std::swap(found[0], found[1]);
    }
    rack_->find("kt5-a")->unplug();
    while (!found[0]->isFinished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found[0]->isFinished());
    EXPECT_FALSE(found[1]->isFinished());
    std::exception_ptr failure;
    EXPECT_TRUE(carrier_.takeException(failure));
    for (const auto& device : found) {
        device->stop();
    }
    while (!found[1]->isFinished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace trlab
