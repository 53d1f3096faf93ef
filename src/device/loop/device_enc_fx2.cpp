#include "device/loop/device_enc_fx2.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "device/bringup/core_nodes.h"
#include "device/bringup/feature_list.h"
#include "device/bringup/feature_list_processing.h"
#include "device/device_log.h"
#include "device/device_module.h"
#include "device/loop/stream_room.h"
#include "device/state/command_handling.h"
#include "device/state/command_intake.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "foundations/buffer_fifo.h"
#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "foundations/thread_class.h"
#include "usb/bitstream.h"
#include "usb/embedded_blob.h"

namespace trlab {
namespace impl {
namespace {

constexpr const char* kStars = "**********************************************";
constexpr const char* kNoMoreWriteData = "Device does no more receive write data.";
constexpr std::uint32_t kZeroImageLength = 4096;
constexpr std::uint32_t kProgramSuccessMask =
    ConfigStatus::kPicUploadSucceeded | ConfigStatus::kPicInit;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void RollingSum::roll() {
    sum = sum + current - ring[index];
    ring[index] = current;
    index = index + 1 == ring.size() ? 0 : index + 1;
    current = 0.0;
}

DeviceEncFX2Impl::DeviceEncFX2Impl(exception::ExceptionCarrier& carrier,
                                   std::weak_ptr<DeviceID> deviceId,
                                   const FeatureInitMap& featureTable)
    : QXBaseImpl("DeviceEncFX2", carrier),
      DeviceCore(makeOutputFifo(), makeInputFifo()),
      featureTable_(featureTable),
      io_(deviceId),
      stopBell_(io_.deviceFile()),
      deviceId_(std::move(deviceId)),
      lastStatsTime_(deviceTimeNow()),
      lastPhysicalTime_(lastStatsTime_),
      readBuffer_(kReadBufferSize) {}

DeviceEncFX2Impl::~DeviceEncFX2Impl() {
    try {
        if (discovery_ && serial != 0) {
            discovery_->removeDevice(deviceName());
        }
        QXBaseImpl::stop();
        DeviceStateDestroy(*this);
    } catch (const std::exception&) {
        deviceLog(logging::error, kStars);
        deviceLog(logging::error, "Error: " + diagnosticReport(std::current_exception()));
        deviceLog(logging::error, kStars);
        deviceLog(logging::error, "Severe error: ~DeviceEncFX2 did throw.");
    } catch (...) {
        deviceLog(logging::error, "Severe error: ~DeviceEncFX2 did throw.");
    }
    featureList.reset();
    discovery_.reset();
    modules.clear();
}

std::string DeviceEncFX2Impl::deviceName() const {
    return "DEV" + std::to_string(serial);
}

void DeviceEncFX2Impl::queueWriteBegin(std::uint32_t address, std::uint32_t length) {
    io_.queueWriteBegin(address, length);
}

void DeviceEncFX2Impl::queueWriteData(const std::uint8_t* data, std::uint32_t count) {
    io_.queueWriteData(data, count);
}

void DeviceEncFX2Impl::queueRequestData(std::uint32_t address, std::uint32_t length) {
    io_.queueRequestData(address, length);
}

void DeviceEncFX2Impl::flush() {
    try {
        io_.flush();
    } catch (const QXIOTimeoutException&) {
        deviceLog(logging::error, "Warning: Clearing bulk pipes ...");
        clearBulkPipes();
        QX_THROW(QXDeviceException(kNoMoreWriteData));
    }
}

QXResult_enum DeviceEncFX2Impl::buildCoreNodes() {
    return createCoreEPs(*this);
}

std::function<void()> DeviceEncFX2Impl::inputDoorbell() {
    return [file = io_.deviceFile()] {
        if (const auto open = file.lock()) {
            open->ringDoorbell();
        }
    };
}

QXResult_enum DeviceEncFX2Impl::onFeatureListData(FeatureItem* item, std::uint32_t address,
                                                  std::uint32_t instance, const std::uint8_t* data,
                                                  std::uint32_t length) {
    return trlab::onFeatureListData(*this, featureTable_, item, address, instance, data, length);
}

void DeviceEncFX2Impl::setFeatureList(const std::uint8_t* begin, const std::uint8_t* end) {
    DeviceSetFeatureList(*this, begin, end);
}

void DeviceEncFX2Impl::clearBulkPipes() {
    io_.clearPipe(0);
    io_.clearPipe(1);
}

void DeviceEncFX2Impl::closeCommandInput() {
    if (deviceState && deviceState->tree) {
        deviceState->tree->closeInput();
    }
}

void DeviceEncFX2Impl::pre() {
    try {
        bringUp();
    } catch (...) {
        closeCommandInput();
        throw;
    }
}

void DeviceEncFX2Impl::run() {
    // Until the instrument is announced, what the pass logs (its calibration files, its
    // modules' first settings) is the bring-up's, counted for this instrument apart.
    std::optional<LogSummary::InstrumentBringUp> bringingUp;
    if (deviceState && deviceState->deviceAnnounced == 0) {
        bringingUp.emplace(deviceName());
    }
    try {
        pass();
    } catch (...) {
        closeCommandInput();
        throw;
    }
}

bool DeviceEncFX2Impl::stopping() const {
    return thread() && thread()->isStopRequested();
}

void DeviceEncFX2Impl::stop() {
    QXBaseImpl::stop();
    // After the stop request: a pass that cleared the doorbell before this ring sees the
    // request before it reads.
    if (const auto file = stopBell_.lock()) {
        file->ringDoorbell();
    }
}

void DeviceEncFX2Impl::bringUp() {
    setThreadPriority(PRIORITY_TIME_CRITICAL);
    const UsbDeviceInfo info = io_.getDeviceInfo();
    deviceLog(logging::status) << "Firmware Version: " << static_cast<unsigned>(info.version[0])
                               << '.' << static_cast<unsigned>(info.version[1]) << '.';
    serial = io_.getQXValue(0);
    deviceLog(logging::status, "Got QXSerial: " + std::to_string(serial));
    const LogSummary::InstrumentBringUp bringingUp(deviceName());
    const QXResult_enum result = DeviceStateCreate(*this);
    if (result != QX_SUCCESS) {
        QX_THROW(QXException(static_cast<int>(result)));
    }
    if (progAlways_ || !isBitstreamRunning()) {
        programBitstream();
        DeviceStateArmDeferredWrite(*this);
    }
}

bool DeviceEncFX2Impl::isBitstreamRunning() {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    io_.readData(&address, &length, nullptr, 0, kImageProbeTimeoutMs, io_.getTimeOfDayUs());
    io_.resyncPacketCount();
    if (length != 0) {
        deviceLog(logging::info) << "Got spontaneous data: address="
                                 << logging::hexDigits(address, 8) << ", length=" << length;
        return true;
    }
    io_.queueRequestData(kFeatureListProbeAddress, 4);
    io_.flush();
    // Any block shows a running image, but the probe's own answer is read off as well: left
    // in flight, it would reach the feature-list download as a header of four bytes.
    const std::uint64_t start = io_.getTimeOfDayUs();
    bool running = false;
    for (;;) {
        io_.readData(&address, &length, nullptr, 0, kImageProbeTimeoutMs, start);
        if (length == 0) {
            break;
        }
        if (!running) {
            deviceLog(logging::debug)
                << "Got stimulated data: address = " << logging::hexDigits(address, 8)
                << ", length = " << static_cast<long>(length) << '.';
            running = true;
        }
        if (address == kFeatureListProbeAddress) {
            break;
        }
    }
    if (!running) {
        deviceLog(logging::status, "No bitstream running.");
    }
    return running;
}

void DeviceEncFX2Impl::programBitstream() {
    deviceLog(logging::status, "Program bitstream.");
    io_.vendorReset(1);
    io_.lockIn(1);
    io_.drainReadPipe();
    io_.dummyRead();
    io_.drainReadPipe();
    io_.lockIn(0);
    io_.vendorReset(0);
    io_.program(Bitstream(true, 0, std::vector<std::uint8_t>(kZeroImageLength, 0)), 1, 0);

    const EmbeddedBlob* blob = findEmbeddedBlob(bitstreamBlobKey);
    if (blob == nullptr) {
        return;
    }
    if (!blob->valid() || blob->data() == nullptr) {
        // Bytes whose digest did not match are neither parsed nor uploaded.
        deviceLog(logging::error,
                  "The embedded bitstream failed its digest check; it is not uploaded.");
        return;
    }
    ConfigStatus status;
    try {
        status = io_.getConfigStatus();
    } catch (const QXIOException&) {
        deviceLog(logging::error, "getConfigStatus failed.");
        QX_THROW(QXDeviceException());
    }
    deviceLog(logging::status) << "Calling EncFX2Configure, key = " << blob->name().c_str()
                               << " with PIC flags 0x" << logging::hexDigits(status.picFlags, 2)
                               << " and Config flags 0x"
                               << logging::hexDigits(status.configFlags, 2) << '.';
    Bitstream image(false, Bitstream::kFpgaType3sd3400);
    image.configure(blob->data(), blob->length());
    io_.program(image, 0, 1);
    try {
        status = io_.getConfigStatus();
    } catch (const QXIOException&) {
        deviceLog(logging::error, "EncFX2Configure failed.");
        QX_THROW(QXDeviceException());
    }
    deviceLog(logging::status) << "EncFX2Configure done with PIC flags 0x"
                               << logging::hexDigits(status.picFlags, 2) << " and Config flags 0x"
                               << logging::hexDigits(status.configFlags, 2) << '.';
    if ((status.picFlags & kProgramSuccessMask) != kProgramSuccessMask) {
        deviceLog(logging::error) << "EncFX2Configure failed with PIC flags 0x"
                                  << logging::hexDigits(status.picFlags, 2)
                                  << " and Config flags 0x"
                                  << logging::hexDigits(status.configFlags, 2) << '.';
        std::vector<std::uint16_t> words(6);
        io_.readRegister(kSupplyRegister, words);
        static const char* const kSupplies[] = {"1.2V", "1.8V", "2.5V", "3.3V", "5.0V"};
        for (int i = 0; i < 5; ++i) {
            deviceLog(logging::error)
                << kSupplies[i] << " = " << logging::fixedDecimals(words[i] * 0.001, 3);
        }
        deviceLog(logging::error) << "Temp = " << static_cast<unsigned>(words[5]);
        io_.reset(1);
        deviceLog(logging::status, "Reset of FX2 successful.");
        clearBulkPipes();
        QX_THROW(QXDeviceException(
            "Device bitstream programming was not successful. Will restart the device ..."));
    }
    sleepMs(postProgramDelay);
    programmed = true;
}

void DeviceEncFX2Impl::pass() {
    DeviceState& state = *deviceState;

    // 1. Restart the feature-list download after an invalid address.
    if (resetRequested_) {
        state.featureListState = FeatureListState::kRequestHeader;
        state.featureListRequestTime = now();
        resetRequested_ = false;
    }

    // 2. Discovery registration, once the device flags are known.
    if (!discoveryRegistered_ && deviceFlags != 0 && serial != 0 && discovery_) {
        const std::string name = deviceName();
        discovery_->addDevice(name, deviceTypeFromFlags(deviceFlags), "USB", true, "USB",
                              "In use by USB", "");
        discovery_->setDeviceConnected(name, "USB");
        discoveryRegistered_ = true;
    }

    // 3. Client command messages, while their answers have room. A message committed from
    // here on rings the doorbell again; what stays queued beyond this pass's batch ends the
    // read phase at once. Messages that wait for answer room end it once the
    // dispatcher has made room (answerRoom).
    io_.clearDoorbell();
    const CommandIntake intake = DeviceTakeCommands(*this, deviceLoopCountLimit);
    if (intake.waitsForAnswerRoom) {
        answerRoom.waitForRoom();
    } else if (inputFifo->size() > 0) {
        io_.ringDoorbell();
    }

    // 4. and 5. Send the changes.
    if (DeviceStatePoll(*this) != QX_SUCCESS) {
        // Summed: a client may repeat a setting that cannot be sent at any rate.
        deviceLogSummed(LogSummaryKind::DeviceRequestFailed, serial,
                        "Can't send changes to the device.");
    }
    flush();

    // 6. and 7. Read, once every stream buffer has room for a whole pass; until then the
    // data waits in the driver and the instrument. A stream buffer that has had no room for longer
    // than kStreamRoomWaitLimitUs is not being drained: the loop reads again, so that replies and
    // the other streams flow, and that stream's blocks are lost as the handler refuses them.
    if (stopping()) {
        return;  // nothing more is read, and no silence is counted
    }
    std::uint32_t n = 0;
    bool cutShort = false;
    const bool waitsForRoom = waitsForStreamRoom();
    if (waitsForRoom) {
        readWindowStart_.reset();
        sleepMs(1);
    } else {
        cutShort = readBlocks(n);
    }
    packetRate_.current += n;
    passRate_.current += 1;

    // 8. to 10. Time, statistics, and the stream buffers' laps.
    const DeviceTime time = now();
    DeviceStateRunTimers(*this, time);
    if (time - lastStatsTime_ > statsUpdateInterval) {
        updateStatistics(time);
    }
    if (time - lastPhysicalTime_ > physicalStatsInterval) {
        updatePhysicalStatistics(time);
    }
    followStreamRates();

    // 11. Silence watch. A pass cut short by a message before its read window was over
    // keeps the window open and counts for nothing, as does a pass that left the data in the
    // driver for want of stream room.
    if (waitsForRoom) {
        return;
    }
    if (n > 0) {
        readWindowStart_.reset();
        if (aliveCounter_i > 0) {
            --aliveCounter_i;
        }
        return;
    }
    if (cutShort && readWindowStart_ &&
        IOKT5_USB::elapsedUs(io_.getTimeOfDayUs(), *readWindowStart_) <
            std::uint64_t{devicePacketReadTimeoutMs} * 1000u) {
        return;
    }
    readWindowStart_.reset();
    if (aliveCounter_i > deviceLoopSilentPassLimit) {
        deviceLog(logging::error,
                  "Warning: Clearing bulk pipes ... (" + std::to_string(aliveCounter_i) + ")");
        aliveCounter_i = 0;
        clearBulkPipes();
        QX_THROW(QXDeviceException(kNoMoreWriteData));
    } else {
        // Summed: a silent instrument meets it every pass until it is given up, and a loaded
        // machine makes passes find one silent now and then.
        deviceLogSummedAsGiven(LogSummaryKind::DevicePassSilent, serial,
                               "Warning: Incrementing aliveCounter_i ...");
        ++aliveCounter_i;
        sleepMs(shortSleep);
    }
}

bool DeviceEncFX2Impl::waitsForStreamRoom() {
    if (DeviceStateStreamsHaveRoom(*deviceState)) {
        streamsFullSince_.reset();
        return false;
    }
    // The data waits in the driver up to its read-ahead, then in the instrument. The
    // dispatcher drains every stream every few milliseconds, whatever its clients read, so a
    // buffer stays full only while the dispatcher is held up.
    const std::uint64_t nowUs = io_.getTimeOfDayUs();
    if (!streamsFullSince_) {
        streamsFullSince_ = nowUs;
    }
    return IOKT5_USB::elapsedUs(nowUs, *streamsFullSince_) < kStreamRoomWaitLimitUs;
}

void DeviceEncFX2Impl::followStreamRates() {
    constexpr std::uint64_t intervalUs =
        std::chrono::duration_cast<std::chrono::microseconds>(kStreamRateInterval).count();
    const std::uint64_t nowUs = io_.getTimeOfDayUs();
    const std::uint64_t elapsed =
        lastStreamRateUs_ ? IOKT5_USB::elapsedUs(nowUs, *lastStreamRateUs_) : 0;
    if (!lastStreamRateUs_ || elapsed >= intervalUs) {
        // The time of day starts again at midnight; the buffers are told a time that does not.
        streamRateClockUs_ += elapsed;
        DeviceStateStreamsFollowRates(*deviceState, streamRateClockUs_);
        lastStreamRateUs_ = nowUs;
    }
}

bool DeviceEncFX2Impl::readBlocks(std::uint32_t& n) {
    if (!readWindowStart_) {
        readWindowStart_ = io_.getTimeOfDayUs();
    }
    const std::uint64_t start = *readWindowStart_;
    // Only the loop's read phase ends on the doorbell (not the bring-up's probe reads).
    struct DoorbellReads {
        IOKT5_USB& io;
        explicit DoorbellReads(IOKT5_USB& i) : io(i) { io.setReadsEndOnDoorbell(true); }
        ~DoorbellReads() { io.setReadsEndOnDoorbell(false); }
    } doorbellReads(io_);
    for (;;) {
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        io_.readData(&address, &length, readBuffer_.data(), kReadBufferSize,
                     devicePacketReadTimeoutMs, start);
        if (length == 0) {
            return n == 0 && io_.readEndedByDoorbell();
        }
        ++n;
        if (address >= kInvalidAddressBound) {
            deviceLog(logging::error)
                << "Got invalid address 0x" << logging::hexDigits(address, 8) << '.';
            deviceLog(logging::status, "Resetting FX2 controller.");
            resetRequested_ = true;
            return false;
        }
        // A block never reaches past the read buffer, whatever its packets announced.
        const std::uint32_t delivered = std::min(length, kReadBufferSize);
        const QXResult_enum result =
            DeviceStateUpdateRegisters(*this, address, delivered, readBuffer_.data());
        // Summed: a stream buffer that stays full meets every block of the stream.
        if (result == QX_WARNING_OVERFLOW) {
            deviceLogSummed(LogSummaryKind::DeviceLoopThrottled, serial)
                << "Can't handle data -> throttle device loop, Address="
                << logging::hexDigits(address, 8) << ", Length=" << length << " (MessageCount=" << n
                << ')';
            sleepMs(shortSleep);
        } else if (result != QX_SUCCESS) {
            deviceLogSummed(LogSummaryKind::DeviceDataUnhandled, serial)
                << "Can't handle data, handlerStatus="
                << logging::hexDigits(static_cast<unsigned>(result), 4)
                << ", Address=" << logging::hexDigits(address, 8) << ", Length=" << length
                << " (MessageCount=" << n << ')';
        }
        if (n >= deviceLoopPacketLimit ||
            (inputFifo->size() > 0 && n >= deviceLoopPacketsWhileCommandsWait) || stopping()) {
            return false;
        }
    }
}

void DeviceEncFX2Impl::updateStatistics(DeviceTime time) {
    updateModulesDeviceNodes(modules);
    const std::uint64_t written = io_.getBytesWritten();
    if (written != lastBytesWritten_) {
        DeviceStateSetStats(*this, STATS_BYTES_SENT, static_cast<double>(written));
        lastBytesWritten_ = written;
    }
    const std::uint64_t read = io_.getBytesRead();
    if (read != lastBytesRead_) {
        DeviceStateSetStats(*this, STATS_BYTES_RECEIVED, static_cast<double>(read));
        lastBytesRead_ = read;
    }
    packetRate_.roll();
    passRate_.roll();
    DeviceStateSetStats(*this, STATS_MEAN_MSG_COUNT, packetRate_.sum);
    DeviceStateSetStats(*this, STATS_MEAN_POLL_COUNT, passRate_.sum);
    lastStatsTime_ = time;
}

void DeviceEncFX2Impl::updatePhysicalStatistics(DeviceTime time) {
    std::vector<std::uint16_t> words(6);
    io_.readRegister(kSupplyRegister, words);
    static const int kSupplies[] = {STATS_V1V2, STATS_V1V8, STATS_V2V5, STATS_V3V3, STATS_V5V0};
    for (int i = 0; i < 5; ++i) {
        DeviceStateSetStats(*this, kSupplies[i], words[i] * 0.001);
    }
    DeviceStateSetStats(*this, STATS_TEMP, static_cast<double>(words[5]));
    lastPhysicalTime_ = time;
}

}  // namespace impl

DeviceEncFX2::DeviceEncFX2(exception::ExceptionCarrier& carrier, std::weak_ptr<DeviceID> deviceId,
                           const FeatureInitMap& featureTable)
    : QXBase(std::make_shared<impl::DeviceEncFX2Impl>(carrier, std::move(deviceId),
                                                      featureTable)) {}

std::shared_ptr<impl::DeviceEncFX2Impl> DeviceEncFX2::getImpl() const {
    return std::static_pointer_cast<impl::DeviceEncFX2Impl>(worker_);
}

void DeviceEncFX2::setProgAlways(bool progAlways) {
    getImpl()->setProgAlways(progAlways);
}

void DeviceEncFX2::setDiscoveryResponder(const std::weak_ptr<DeviceDiscoveryRegistry>& registry) {
    getImpl()->setDiscoveryRegistry(registry.lock());
}

bool DeviceEncFX2::needsReprogramming() const {
    return getImpl()->needsReprogramming();
}

}  // namespace trlab
