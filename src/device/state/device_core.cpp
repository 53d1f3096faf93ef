/*
 * Supplies the shared base of a device object: its FIFOs, its clock, the default doorbells and
 * build steps, and the forwarding of device notices to the dispatcher. The default build and
 * feature-list functions report success without doing anything.
 */
#include "device/device_core.h"

#include "device/state/command_intake.h"
#include "device/state/device_state.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "tree/command_messages.h"
#include "tree/value_record.h"

namespace trlab::impl {

std::shared_ptr<BufferFifoBase> DeviceCore::makeOutputFifo() {
    return std::make_shared<BufferFifo<65536, kDeviceOutputFifoBytes>>();
}

std::shared_ptr<BufferFifoBase> DeviceCore::makeInputFifo() {
    return std::make_shared<BufferFifo<524288, 8388608>>();
}

// answerRoom is given the outputFifo member because the parameter has already been moved from.
// Members are initialised in declaration order, so outputFifo must stay declared before
// answerRoom.
DeviceCore::DeviceCore(std::shared_ptr<BufferFifoBase> output,
                       std::shared_ptr<BufferFifoBase> input)
    : outputFifo(std::move(output)),
      inputFifo(std::move(input)),
      answerRoom(outputFifo, kDeviceAnswerRoom) {}

DeviceCore::~DeviceCore() {
    // A device object normally destroys its state itself; this only keeps a forgotten one
    // from outliving the object (its tree would stay registered with the dispatcher).
    if (deviceState) {
        // A destructor is noexcept by default, so an exception leaving it would end the process; a
        // failed teardown is swallowed instead.
        try {
            DeviceStateDestroy(*this);
        } catch (...) {
        }
    }
}

DeviceTime DeviceCore::now() const {
    return deviceTimeNow();
}

std::function<void()> DeviceCore::inputDoorbell() {
    return {};
}

std::function<void()> DeviceCore::outputDoorbell() {
    return answerRoom.dispatcherBell(inputDoorbell());
}

QXResult_enum DeviceCore::buildCoreNodes() {
    return QX_SUCCESS;
}

QXResult_enum DeviceCore::onFeatureListData(FeatureItem*, std::uint32_t, std::uint32_t,
                                            const std::uint8_t*, std::uint32_t) {
    return QX_SUCCESS;
}

void DeviceCore::notifyDeviceTree(const std::shared_ptr<TreeNode>& deviceNode, std::uint32_t kind) {
    switch (kind) {
        case QX_DEVICE_ADDED:
            DispatcherNotifyDeviceAdded(deviceNode);
            break;
        case QX_DEVICE_CHANGED:
            DispatcherNotifyDeviceChanged(deviceNode);
            break;
        // Any kind other than added or changed is reported as a removal, so a new kind needs its
        // own case here.
        default:
            DispatcherNotifyDeviceRemoved(deviceNode);
            break;
    }
}

}  // namespace trlab::impl
