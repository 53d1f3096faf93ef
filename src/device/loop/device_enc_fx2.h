// device/loop/: above the bring-up, the device object and its loop thread, the stream-room
// check and the device group.
//
// The device object of one attached instrument: the facade DeviceEncFX2 and its worker
// DeviceEncFX2Impl, which owns the device's I/O object, its two FIFOs (through DeviceCore),
// its device state and its loop thread ("DeviceEncFX2", time critical).
//
// Bring-up (pre, once on the device thread): firmware version and serial number, device
// state (dispatcher tree "DEV<serial>"), and an upload of the embedded FPGA image when
// programming is forced or no running image answers within 100 ms. The node groups are built
// from the feature list through the feature-to-group table the object is made with.
// Loop (run, once per pass): client command messages into the device state (at most 50),
// the poll, one flush, up to 500 data blocks from USB (50 while messages wait) into the
// register-update dispatch, timers, statistics, discovery registration once the device
// flags are known, and the silence watch that gives a silent device up ("Device does no
// more receive write data.").
//
// Client command messages are taken only while their answers have room in the output FIFO
// (device/state/command_intake.h); until then they wait in order in the input FIFO, and the
// dispatcher rings the doorbell below once it has delivered enough earlier answers. Once the
// loop ends (a failure, the silence watch, a stop) it takes no more: the tree's input is
// closed, and the senders waiting for room are refused.
// The read phase waits for data up to 200 ms from the start of its read window, and ends
// early when a command message waits and no block is half received: committing a message
// rings the device file's doorbell (inputDoorbell), which ends the driver's read as a pipe
// time-out. A pass cut short so keeps its read window open for the next pass and neither
// counts as empty nor pauses; only a whole window without data is an empty pass (the
// silence watch counts 51 of them in a row, with a 5 ms pause after each). A stop ends the
// read phase at once, by the same doorbell, and a stopping loop reads no further block. While
// a stream buffer of the device has no room for a pass, a pass reads nothing and pauses 1 ms:
// the data waits in the driver and then in the instrument instead of being lost (see
// stream_room.h), for at most a second.
//
// Ownership: the device group holds the facade; the facade owns the worker; the worker owns
//   the I/O object (opened by the constructor, closed by the destructor), the FIFOs, the
//   device state and its modules; it shares the device identity with the device list and the
//   discovery registry with its group, and borrows the feature-to-group table, which
//   outlives it.
// Lifetime: from the scan that finds its instrument until a later scan drops it; the loop
//   thread runs from start until the device fails or is stopped.
// Thread-safety: the setters run on the scanning thread before the start (setProgAlways
//   may also come later); needsReprogramming may be read from any thread. Everything else
//   belongs to the device thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_core.h"
#include "device/loop/device_discovery.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "platform/usb_driver.h"
#include "usb/device_id.h"
#include "usb/io_kt5_usb.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}
struct FeatureInitMap;

namespace impl {

// Sum of the counts of the last ten statistics intervals.
struct RollingSum {
    std::array<double, 10> ring{};
    std::uint32_t index = 0;
    double sum = 0.0;
    double current = 0.0;

    void roll();
};

class DeviceEncFX2Impl : public QXBaseImpl, public DeviceCore {
  public:
    static constexpr std::uint32_t kReadBufferSize = 0x80000;
    static constexpr std::uint32_t kInvalidAddressBound = 0x14000000;
    static constexpr std::uint32_t kFeatureListProbeAddress = 0x08020000;
    static constexpr std::uint32_t kImageProbeTimeoutMs = 100;
    static constexpr std::uint8_t kSupplyRegister = 16;
    // How long the loop leaves data in the driver while a stream buffer has no room for a
    // pass: the dispatcher drains every buffer every few milliseconds, so one full for longer
    // is not being drained.
    static constexpr std::uint64_t kStreamRoomWaitLimitUs = 1000000;

    // Opens the device of `deviceId`, whose groups `featureTable` builds; exceptions of the
    // I/O object pass out.
    DeviceEncFX2Impl(exception::ExceptionCarrier& carrier, std::weak_ptr<DeviceID> deviceId,
                     const FeatureInitMap& featureTable);
    ~DeviceEncFX2Impl() override;

    // A bring-up or loop that ends, by a failure or a stop, closes the dispatcher tree's
    // input at once: clients' commands waiting for room are refused now, not when a later
    // scan drops the object.
    void pre() override;
    void run() override;
    void post() override { closeCommandInput(); }
    // Asks the loop to end after its pass, which then reads nothing more: a read waiting for
    // data ends at once (the device file's doorbell rings).
    void stop() override;

    // DeviceCore
    void queueWriteBegin(std::uint32_t address, std::uint32_t length) override;
    void queueWriteData(const std::uint8_t* data, std::uint32_t count) override;
    void queueRequestData(std::uint32_t address, std::uint32_t length) override;
    // Sends the queued writes; a write time-out clears the bulk pipes and throws
    // QXDeviceException "Device does no more receive write data.".
    void flush() override;
    // The core nodes (STATS, RAW, CLOCKBASE) of the device tree.
    QXResult_enum buildCoreNodes() override;
    // Rings the USB device file's doorbell while the file is open.
    std::function<void()> inputDoorbell() override;
    QXResult_enum onFeatureListData(FeatureItem* item, std::uint32_t address,
                                    std::uint32_t instance, const std::uint8_t* data,
                                    std::uint32_t length) override;

    // A new feature list from [begin, end) (whole words) replaces the held one.
    void setFeatureList(const std::uint8_t* begin, const std::uint8_t* end);
    // Whether the FPGA answers (spontaneous data, or the probe read of the feature list).
    bool isBitstreamRunning();
    // Uploads the zero image, then the embedded image when it is registered and valid.
    void programBitstream();

    void setProgAlways(bool progAlways) { progAlways_ = progAlways; }
    bool progAlways() const { return progAlways_.load(); }
    void setDiscoveryRegistry(std::shared_ptr<DeviceDiscoveryRegistry> registry) {
        discovery_ = std::move(registry);
    }
    bool needsReprogramming() const { return reprogramRequested.load(); }
    bool discoveryRegistered() const { return discoveryRegistered_; }
    std::uint32_t aliveCounter() const { return aliveCounter_i; }
    IOKT5_USB& io() { return io_; }

    // "DEV" followed by the serial number in decimal.
    std::string deviceName() const;

  private:
    void bringUp();
    void pass();
    // Whether a stop was asked for (never without a thread).
    bool stopping() const;
    // DispatcherTree::closeInput of the device's tree, while it has one.
    void closeCommandInput();
    // The read phase: counts the blocks in `n`; true when it ended early because a command
    // message waits (the doorbell) before any block came.
    bool readBlocks(std::uint32_t& n);
    // Whether this pass leaves the data in the driver because a stream buffer has no room
    // for a pass, for at most kStreamRoomWaitLimitUs in a row.
    bool waitsForStreamRoom();
    // Tells the stream buffers the time of day (io_'s clock) once every kStreamRateInterval,
    // so that each goes round a lap that follows its stream's rate.
    void followStreamRates();
    void updateStatistics(DeviceTime now);
    void updatePhysicalStatistics(DeviceTime now);
    void clearBulkPipes();

    const FeatureInitMap& featureTable_;
    IOKT5_USB io_;
    // The device file, for a stop from another thread to ring (io_ belongs to the loop).
    const std::weak_ptr<UsbDeviceFile> stopBell_;
    std::weak_ptr<DeviceID> deviceId_;
    std::atomic<bool> progAlways_{false};
    std::uint32_t aliveCounter_i = 0;
    bool resetRequested_ = false;
    DeviceTime lastStatsTime_;
    DeviceTime lastPhysicalTime_;
    std::uint64_t lastBytesWritten_ = 0;
    std::uint64_t lastBytesRead_ = 0;
    std::optional<std::uint64_t> streamsFullSince_;  // getTimeOfDayUs when room ran out
    std::optional<std::uint64_t> lastStreamRateUs_;  // getTimeOfDayUs the buffers were last told
    std::uint64_t streamRateClockUs_ = 0;            // the time they were told then
    RollingSum packetRate_;
    RollingSum passRate_;
    std::vector<std::uint8_t> readBuffer_;
    // Start (time of day, us) of the read window that is still open: set by a read phase
    // that finds none, kept across passes cut short by command messages, ended by data or
    // by a full window without data (an empty pass).
    std::optional<std::uint64_t> readWindowStart_;
    std::shared_ptr<DeviceDiscoveryRegistry> discovery_;
    bool discoveryRegistered_ = false;
};

}  // namespace impl

class DeviceEncFX2 : public QXBase {
  public:
    DeviceEncFX2(exception::ExceptionCarrier& carrier, std::weak_ptr<DeviceID> deviceId,
                 const FeatureInitMap& featureTable);

    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }

    void setProgAlways(bool progAlways);
    // Keeps the registry while it exists (nothing when it is already gone).
    void setDiscoveryResponder(const std::weak_ptr<DeviceDiscoveryRegistry>& registry);
    bool needsReprogramming() const;

    std::shared_ptr<impl::DeviceEncFX2Impl> getImpl() const;
};

}  // namespace trlab
