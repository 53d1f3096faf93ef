/*
 * Decides which register writes wait during bring-up, which go out and which are dropped. Device
 * updates mark nodes as held through markChanged, keep remembers those whose verdict was to wait,
 * and release hands them back to the pending set once no read is outstanding; delivered and
 * written maintain the bytes that the later comparison uses. Queued hooks run inside a
 * device-update scope with settling_ set, so that what they mark is held too.
 */
#include "device/state/bringup_hold.h"

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/device_state.h"
#include "device/state/ep_node.h"

namespace trlab {

bool BringUpHold::readAnswered(DeviceTime now) {
    const int before = outstandingReads_--;
    readProgressTime_ = now;
    return before == 1 && outstandingReads_ == 0;
}

bool BringUpHold::readsOverdue(impl::DeviceCore& device) const {
    return outstandingReads_ > 0 && readProgressTime_ &&
           device.now() - *readProgressTime_ >= kReadAnswerLimit;
}

bool BringUpHold::markChanged(DeviceStateEPNode& node, std::set<int>& pending) {
    if (deviceUpdates_ > 0 && bringingUp()) {
        // A node already marked keeps its flags, so a client's pending write is not turned into a
        // held one.
        if ((node.flags & kEPNodeChanged) == 0) {
            if ((node.flags & kEPNodeReadWanted) == 0) {
                pending.insert(node.epId);  // a wanted read has it pending already
            }
            node.flags |= kEPNodeChanged | kEPNodeWriteHeld;
        }
        return true;
    }
    // A client's write takes over: without the held flag writeVerdict gives kSend, even while
    // reads are outstanding.
    if ((node.flags & kEPNodeWriteHeld) != 0) {
        pending.insert(node.epId);
        node.flags &= static_cast<std::uint8_t>(~kEPNodeWriteHeld);
    }
    return false;
}

WriteVerdict BringUpHold::writeVerdict(std::uint8_t flags, WriteBytes what,
                                       const std::vector<std::uint8_t>& composed,
                                       const std::vector<std::uint8_t>& reported) const {
    if ((flags & (kEPNodeChanged | kEPNodeWriteHeld)) != (kEPNodeChanged | kEPNodeWriteHeld)) {
        return WriteVerdict::kSend;
    }
    if (bringingUp()) {
        return WriteVerdict::kWait;
    }
    // An empty reported stands for unknown and never equals non-empty composed bytes, so such a
    // write is sent.
    return what == WriteBytes::kKnown && composed == reported ? WriteVerdict::kSkip
                                                              : WriteVerdict::kSend;
}

void BringUpHold::keep(int epId, std::set<int>& pending) {
    kept_.insert(epId);
    release(pending);
}

void BringUpHold::release(std::set<int>& pending) {
    if (outstandingReads_ > 0) {
        return;
    }
    pending.insert(kept_.begin(), kept_.end());
    kept_.clear();
}

void BringUpHold::delivered(DeviceStateEPNode& node, const std::uint8_t* bytes,
                            std::uint32_t size) {
    // A delivery of another size cannot stand for the whole register, so reported becomes unknown
    // rather than keeping older bytes.
    if (size == node.byteLength && node.byteLength != 0) {
        node.reported.assign(bytes, bytes + size);
    } else {
        node.reported.clear();
    }
}

void BringUpHold::written(DeviceStateEPNode& node, std::uint32_t address, QXResult_enum result,
                          WriteBytes what, std::vector<std::uint8_t>&& composed) {
    if (address == 0) {
        return;
    }
    if (result == QX_SUCCESS && what == WriteBytes::kKnown) {
        node.reported = std::move(composed);
    } else {
        node.reported.clear();
    }
}

void BringUpHold::queue(int key, Hook hook) {
    for (auto& waiting : hooks_) {
        if (waiting.first == key) {
            // Replacing in place keeps the position in the run order.
            waiting.second = std::move(hook);
            return;
        }
    }
    hooks_.emplace_back(key, std::move(hook));
}

void BringUpHold::runHooks(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    BringUpHold& hold = state.epNodes.bringUpHold;
    if (hold.hooks_.empty()) {
        return;
    }
    // The hooks move to a local vector because one of them may destroy the state that owns the
    // queue, or queue another hook during the loop.
    std::vector<std::pair<int, Hook>> hooks;
    hooks.swap(hold.hooks_);
    hold.settling_ = true;
    // Clears settling_ on every way out, but only after comparing the pointers, since state may
    // dangle once a hook has taken the device state away.
    struct SettleEnd {
        impl::DeviceCore& device;
        DeviceState* state;
        ~SettleEnd() {
            if (device.deviceState.get() == state) {
                state->epNodes.bringUpHold.settling_ = false;
            }
        }
    } settleEnd{device, &state};
    DeviceUpdateScope scope(device);
    for (auto& [key, hook] : hooks) {
        if (!device.deviceState) {
            return;
        }
        const QXResult_enum result = hook(device);
        if (result != QX_SUCCESS) {
            deviceLog(logging::error)
                << "A setting that waited for the instrument's values failed (EPId=" << key
                << "), result 0x" << logging::hexDigits(static_cast<unsigned>(result), 4) << '.';
        }
    }
}

DeviceUpdateScope::DeviceUpdateScope(impl::DeviceCore& device)
    : device_(device), state_(device.deviceState.get()) {
    if (state_ != nullptr) {
        state_->epNodes.bringUpHold.deviceUpdateBegins();
    }
}

DeviceUpdateScope::~DeviceUpdateScope() {
    // A state that a callback took away is no longer touched; only its address is compared.
    if (state_ != nullptr && device_.deviceState.get() == state_) {
        state_->epNodes.bringUpHold.deviceUpdateEnds();
    }
}

QXResult_enum DeviceStateAfterReads(impl::DeviceCore& device, int key, BringUpHold::Hook hook) {
    BringUpHold& hold = device.deviceState->epNodes.bringUpHold;
    // Run at once, the hook gets no DeviceUpdateScope here, so its marks count as a client's
    // unless a device update is already running during bring-up.
    if (hold.outstandingReads() == 0) {
        return hook(device);
    }
    hold.queue(key, std::move(hook));
    return QX_SUCCESS;
}

}  // namespace trlab
