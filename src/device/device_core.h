// device/: the per-device engine. Here what its parts share: the engine's view of a device
// object and of a server module (device_module.h), device time, the log funnel, small helpers
// and the demodulator filter arithmetic (which the server modules use as well). The parts lie
// above it in state/, bringup/ and loop/, each of which includes only those before it; this
// view's own functions lie with the device state it owns (state/device_core.cpp).
//
// What the device engine sees of a device object: the device state, the two FIFOs through
// which the rest of the server talks to the device, the serial number, the server modules,
// and the operations the engine needs of the device's transport, clock and neighbours.
//
// The threaded device object derives from it and forwards the transport operations to its
// USB I/O object; tests derive a fake that records the OUT stream and sets the clock. Every
// device-state function and every endpoint callback receives it as "the device object".
//
// Ownership: owns the device state and shares the FIFOs with the dispatcher tree.
// Lifetime: the device state exists from DeviceStateCreate to DeviceStateDestroy (the
//   destructor destroys it when still present).
// Thread-safety: everything here is used on the device's loop thread only, except the
//   FIFOs, whose other ends belong to the sessions (input) and the dispatcher (output).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/device_time.h"
#include "foundations/qx_result.h"
#include "tree/answer_room.h"

namespace trlab {

class BufferFifoBase;
class DeviceModule;
class FeatureList;
class TreeNode;
struct DeviceState;
struct FeatureItem;

namespace impl {

class DeviceCore {
  public:
    // Output FIFO BufferFifo<65536,1048576> (value records out) and input FIFO
    // BufferFifo<524288,8388608> (command messages in).
    static std::shared_ptr<BufferFifoBase> makeOutputFifo();
    static std::shared_ptr<BufferFifoBase> makeInputFifo();

    DeviceCore(std::shared_ptr<BufferFifoBase> outputFifo,
               std::shared_ptr<BufferFifoBase> inputFifo);
    virtual ~DeviceCore();
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    // The OUT stream to the device: one queueWriteBegin followed by queueWriteData calls
    // until exactly `length` bytes were given; read requests only between write packets.
    virtual void queueWriteBegin(std::uint32_t address, std::uint32_t length) = 0;
    virtual void queueWriteData(const std::uint8_t* data, std::uint32_t count) = 0;
    virtual void queueRequestData(std::uint32_t address, std::uint32_t length) = 0;
    // Sends the queued writes; throws QXDeviceException when the device takes no more data.
    virtual void flush() = 0;

    // The one clock of the device's timings (UTC, microseconds).
    virtual DeviceTime now() const;

    // Builds the core nodes (STATS, RAW, CLOCKBASE) of a new device state; the first
    // non-zero result stops the creation. The base builds none.
    virtual QXResult_enum buildCoreNodes();

    // The processing of a delivery of the whole feature list (the callback of the register
    // map's "FEATURES" item). The base ignores it.
    virtual QXResult_enum onFeatureListData(FeatureItem* item, std::uint32_t address,
                                            std::uint32_t instance, const std::uint8_t* data,
                                            std::uint32_t length);

    // What rings the device loop's doorbell when a command message has been committed to the
    // input FIFO (the dispatcher tree's input doorbell); called from any thread, also after
    // the device object is gone. The base gives none.
    virtual std::function<void()> inputDoorbell();
    // What the dispatcher calls after it took a record from the output FIFO (the dispatcher
    // tree's output doorbell): answerRoom's bell, which rings inputDoorbell() while client
    // commands wait for answer room; called from the dispatcher's thread, also after the
    // device object is gone. None where inputDoorbell() gives none.
    std::function<void()> outputDoorbell();

    // Tells the server's tree-change stream that the device's nodes were added (kind 1),
    // changed (2) or removed (0). Must not be called while a dispatcher tree lock is held.
    virtual void notifyDeviceTree(const std::shared_ptr<TreeNode>& deviceNode, std::uint32_t kind);

    std::unique_ptr<DeviceState> deviceState;
    std::shared_ptr<BufferFifoBase> outputFifo;
    std::shared_ptr<BufferFifoBase> inputFifo;
    // When the loop takes client command messages: while their answers have room in
    // outputFifo (kDeviceAnswerRoom, device/state/command_intake.h).
    AnswerRoom answerRoom;
    std::uint32_t serial = 0;  // the dispatcher tree's number and the "DEV" name
    std::vector<std::shared_ptr<DeviceModule>> modules;  // the server modules (ModuleList)

    // Filled by the bring-up and the feature-list processing (device/loop/device_enc_fx2.h,
    // device/bringup/feature_list_processing.h); read by the node groups.
    std::uint64_t deviceFlags = 0;             // feature control word; 0 until it arrived
    std::shared_ptr<FeatureList> featureList;  // the latest parsed feature list
    bool programmed = false;                   // this object uploaded the embedded image
    // Set on the device thread when the device runs another image than the embedded one;
    // read by the device group on the scanning thread.
    std::atomic<bool> reprogramRequested{false};
};

}  // namespace impl
}  // namespace trlab
