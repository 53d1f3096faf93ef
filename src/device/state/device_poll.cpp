/*
 * Advances a device's state by one step per DeviceStatePoll call: it requests the feature list,
 * gives up overdue initial reads, sends marked node reads and writes, then runs the tamp, pid, LED
 * and deferred-write steps. Answers arrive through other functions here, which change the shared
 * DeviceState for a later poll to act on. The bring-up hold counts initial reads: the first one
 * outstanding opens a read batch, and the last answer runs the hooks, releases held writes and
 * notifies the tree. DeviceStateRequestFeatureList must fill in the address and header length
 * before the poll requests the header.
 */
#include "device/state/device_poll.h"

#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/bringup_hold.h"
#include "device/state/command_handling.h"
#include "device/state/device_command.h"
#include "device/state/device_state.h"
#include "foundations/qx_exception.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// The length announced by queueWriteBegin must equal the bytes queued after it, here one
// little-endian word whatever the host's byte order.
void writeRegisterWord(impl::DeviceCore& device, std::uint32_t address, std::uint32_t value) {
    std::uint8_t bytes[4];
    writeLE<std::uint32_t>(bytes, value);
    device.queueWriteBegin(address, 4);
    device.queueWriteData(bytes, 4);
}

void writeLedRegisters(impl::DeviceCore& device, std::uint32_t value) {
    for (std::uint32_t address : device.deviceState->ledRegisters) {
        writeRegisterWord(device, address, value);
    }
}

// Repeats the request that belongs to the current waiting state. It changes no state itself; the
// caller restarts the retry clock.
void repeatFeatureListRequest(impl::DeviceCore& device, DeviceState& state) {
    switch (state.featureListState) {
        case FeatureListState::kAwaitHeader:
            deviceLog(logging::warning) << "Requesting featurelist aperture again (Address="
                                        << logging::hexDigits(state.featureListAddress, 8)
                                        << ", Length=" << state.featureListHeaderLength << ")!";
            device.queueRequestData(state.featureListAddress, state.featureListHeaderLength);
            break;
        case FeatureListState::kAwaitList:
        case FeatureListState::kAwaitListAgain: {
            // featureListLength leaves out the header, so the sum gives the same whole-list read
            // that DeviceStateFeatureListHeader queued first. A list of 600 bytes behind a 32-byte
            // header is requested as 632 bytes.
            const std::uint32_t length = state.featureListLength + state.featureListHeaderLength;
            deviceLog(logging::warning)
                << "Requesting whole featurelist again (Address="
                << logging::hexDigits(state.featureListAddress, 8) << ", Length=" << length << ")!";
            device.queueRequestData(state.featureListAddress, length);
            break;
        }
        case FeatureListState::kAwaitBoardRegister:
            deviceLog(logging::warning) << "Requesting whole board register again (Address="
                                        << logging::hexDigits(state.hwInfoAddress, 8)
                                        << ", Length=" << state.hwInfoLength << ")!";
            device.queueRequestData(state.hwInfoAddress, state.hwInfoLength);
            break;
        default:
            break;
    }
}

// The bytes the node's write would carry: its compose callback's, or its shadow when the write
// is the shadow itself. Any other send callback is one the bring-up hold cannot look into.
WriteBytes composedWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::vector<std::uint8_t>& bytes) {
    if (node->composeWrite) {
        return node->composeWrite(device, node, bytes) ? WriteBytes::kKnown : WriteBytes::kNothing;
    }
    using PlainWrite =
        QXResult_enum (*)(impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint32_t);
    // target() yields a pointer only if the stored callable has exactly this function pointer
    // type. A lambda that merely calls DeviceStateSendWrite therefore counts as unknown, as does
    // any other function.
    const PlainWrite* plain = node->sendWrite.target<PlainWrite>();
    if (plain == nullptr || *plain != &DeviceStateSendWrite) {
        return WriteBytes::kUnknown;
    }
    // A shadow that is empty or shorter than the node's length has no complete value to send. A
    // longer one is cut: with byteLength 4 and 8 shadow bytes, only the first 4 are compared and
    // recorded.
    if (node->byteLength == 0 || node->bytes.size() < node->byteLength) {
        return WriteBytes::kNothing;
    }
    bytes.assign(node->bytes.begin(), node->bytes.begin() + node->byteLength);
    return WriteBytes::kKnown;
}

// Handles a node's pending write as the bring-up hold rules: sent (what the instrument holds
// follows it), kept waiting, or skipped. A failing send's result goes to `failed`; `sent`
// tells whether the write went out.
WriteVerdict sendNodeWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::uint32_t address, QXResult_enum& failed, bool& sent) {
    sent = false;
    std::vector<std::uint8_t> composed;
    const WriteBytes what =
        node->sendWrite ? composedWrite(device, node, composed) : WriteBytes::kNothing;
    // The verdict is asked for even when the node has no send callback, with kNothing as its
    // content, so such a node can also be told to wait.
    const WriteVerdict verdict = device.deviceState->epNodes.bringUpHold.writeVerdict(
        node->flags, what, composed, node->reported);
    if (verdict != WriteVerdict::kSend || !node->sendWrite) {
        return verdict;
    }
    const QXResult_enum result = node->sendWrite(device, node, address);
    // The record is made after the send because it needs the result, and it is made for failed
    // sends too. The composed bytes are moved away here and must not be used afterwards.
    BringUpHold::written(*node, address, result, what, std::move(composed));
    if (result != QX_SUCCESS && failed == QX_SUCCESS) {
        failed = result;
    }
    // A node without a register address goes through its callback with address 0. That can
    // succeed, but it does not count as sent, so no read-back follows it.
    sent = result == QX_SUCCESS && address != 0;
    return verdict;
}

// The read-back behind a write of a node with a confirmWrite slot, sent right after the write
// so that the instrument answers it once it has taken the write. Read-backs still unanswered
// after kReadAnswerLimit are taken as lost (a pipe cleared meanwhile), so that the answers
// after them are not held for theirs. A failing send's result goes to `failed`.
void sendReadBack(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, std::uint32_t address,
                  QXResult_enum& failed) {
    const DeviceTime now = device.now();
    // readBackAt holds the time of the newest read-back, so the limit runs from that one and not
    // from the oldest. Both counters are cleared together because readBacksAhead counts a part of
    // readBacks.
    if (node->readBacks > 0 && node->readBackAt && now - *node->readBackAt >= kReadAnswerLimit) {
        node->readBacks = 0;
        node->readBacksAhead = 0;
    }
    // The flag is set before anything can return early and cleared only once a read-back has gone
    // out. It therefore stays set when there is no read callback, when the counter is full or when
    // the send fails.
    node->flags |= kEPNodeWrittenSinceReadBack;
    // At 65535 unanswered read-backs no more are sent, because one more would wrap the 16-bit
    // counter to 0 and lose track of the answers still expected.
    if (!node->sendRead || node->readBacks == std::numeric_limits<std::uint16_t>::max()) {
        return;
    }
    const QXResult_enum result = node->sendRead(device, node, address);
    if (result != QX_SUCCESS) {
        if (failed == QX_SUCCESS) {
            failed = result;
        }
        return;
    }
    ++node->readBacks;
    node->readBackAt = now;
    node->flags &= static_cast<std::uint8_t>(~kEPNodeWrittenSinceReadBack);
}

// Sends the marked reads and writes in ascending EPId. A failing send callback costs only
// its own node: it is logged and the node's marks are dropped (a wanted read counts as
// answered, so that the device's announcement does not wait for it forever). A held write
// waits while reads are outstanding.
QXResult_enum sendPendingNodes(impl::DeviceCore& device, DeviceState& state) {
    DeviceStateEPNodes& nodes = state.epNodes;
    // Nodes marked while the walk runs go to the next poll.
    std::set<int> walk;
    // The swap leaves the shared set empty, so marks made by callbacks collect there without
    // disturbing the iterator over the local set.
    walk.swap(nodes.pending);
    QXResult_enum firstFailure = QX_SUCCESS;
    // The iterator lives outside the try block because the handler needs to know which node the
    // walk had reached.
    auto it = walk.begin();
    try {
        for (; it != walk.end(); ++it) {
            const int epId = *it;
            DeviceStateEPNodePtr node = DeviceStateEPNodesGet(nodes, epId);
            if (!node) {
                continue;
            }
            std::uint32_t address = 0;
            bool addressValid = true;
            // A node with a negative row has no feature map item. It keeps address 0 and still
            // counts as valid, so its callbacks run.
            if (node->row >= 0) {
                FeatureItem* item = FeatureMapGetItem(&state.featureMap, node->row);
                addressValid = FeatureMapItemAddress(item, node->instance,
                                                     static_cast<std::uint32_t>(node->offset),
                                                     &address) == QX_SUCCESS;
            }
            QXResult_enum failed = QX_SUCCESS;
            bool readFailed = false;
            bool held = false;
            if (!addressValid && (node->flags & kEPNodeReadWanted) != 0) {
                // The read can never be sent: count it as answered, or the device's
                // announcement would wait for it forever.
                deviceLogSummed(LogSummaryKind::DeviceRequestFailed, device.serial)
                    << "Node (EPId=" << epId << ") has no register address; its read is dropped.";
                DeviceStateReadDone(device, epId);
            }
            if (addressValid) {
                // The read goes out before the write of the same node, so its answer can show the
                // value from before that write.
                if ((node->flags & kEPNodeReadWanted) != 0 && node->sendRead) {
                    const QXResult_enum result = node->sendRead(device, node, address);
                    if (result != QX_SUCCESS) {
                        failed = result;
                        readFailed = true;
                    } else {
                        // If two read-backs are still unanswered, readBacksAhead becomes 2: two
                        // answers belong to them and the third is the one to this read.
                        node->flags |= kEPNodeReadRequested;
                        // Answered after the read-backs already on their way.
                        node->readBacksAhead = node->readBacks;
                    }
                }
                if ((node->flags & kEPNodeChanged) != 0) {
                    bool sent = false;
                    held =
                        sendNodeWrite(device, node, address, failed, sent) == WriteVerdict::kWait;
                    if (sent && node->confirmWrite) {
                        sendReadBack(device, node, address, failed);
                    }
                }
            }
            if (failed != QX_SUCCESS) {
                deviceLogSummed(LogSummaryKind::DeviceRequestFailed, device.serial)
                    << "Can't send node (EPId=" << epId << ") to the device, result 0x"
                    << logging::hexDigits(static_cast<unsigned>(failed), 4)
                    << "; its pending change is dropped.";
                // Only the first failure is kept for the caller, and the walk goes on to the
                // remaining nodes.
                if (firstFailure == QX_SUCCESS) {
                    firstFailure = failed;
                }
                // This has to come before the flags are cleared below: DeviceStateReadAnswered
                // ignores a node that has neither read flag set, and the read would then stay in
                // the outstanding count.
                if (readFailed) {
                    DeviceStateReadDone(device, epId);
                }
            }
            if (held) {
                // Kept marked; released to the pending set when the last read is answered.
                nodes.bringUpHold.keep(epId, nodes.pending);
                // Only the read mark is dropped, since the read has been dealt with. The changed
                // mark stays, so that the write is taken up again after its release.
                node->flags &= static_cast<std::uint8_t>(~kEPNodeReadWanted);
                continue;
            }
            node->flags &=
                static_cast<std::uint8_t>(~(kEPNodeChanged | kEPNodeReadWanted | kEPNodeWriteHeld));
            if ((node->flags & kEPNodeReadRequested) == 0) {
                // No answer is awaited, so none can be stale.
                node->flags &= static_cast<std::uint8_t>(~kEPNodeWrittenWhileReading);
            }
        }
    } catch (...) {
        // The transport failed: keep the unsent marks for the next poll.
        nodes.pending.insert(it, walk.end());
        throw;
    }
    return firstFailure;
}

// Counts the initial reads still outstanding as answered once none has been answered for
// kReadAnswerLimit: their nodes keep the values known so far, and what waited for them runs.
void endUnansweredReads(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    const DeviceStateEPNodes& nodes = state.epNodes;
    if (!nodes.bringUpHold.readsOverdue(device)) {
        return;
    }
    // The ids are collected before any read is ended, because the last one runs the completion
    // hooks, which may change the node map during a loop over it.
    std::set<int> unanswered;
    for (const auto& [epId, node] : nodes.nodes) {
        if ((node->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0) {
            unanswered.insert(epId);
        }
    }
    deviceLog(logging::error) << "No answer from the instrument to " << unanswered.size()
                              << " read(s) within "
                              << static_cast<long long>(kReadAnswerLimit.count())
                              << " ms (first EPId="
                              << (unanswered.empty() ? -1 : *unanswered.begin())
                              << "); their nodes keep the values known so far.";
    for (int epId : unanswered) {
        // Ending the last read can run hooks that destroy the device state, so it is looked up
        // again before each step.
        if (!device.deviceState) {
            return;
        }
        DeviceStateReadDone(device, epId);
    }
}

}  // namespace

// Sends nothing itself. It prepares the fields from which DeviceStatePoll queues the header read
// once the state is kRequestHeader, and clears the signal values and their index map left from an
// earlier list.
QXResult_enum DeviceStateRequestFeatureList(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    state.featureListTag = kFeatureListTag;
    state.featureListAddress = kFeatureListAddress;
    state.featureListHeaderLength = kFeatureListHeaderLength;
    for (double& value : state.signalValues) {
        value = 0.0;
    }
    for (int& index : state.signalIndexMap) {
        index = -1;
    }
    return QX_SUCCESS;
}

QXResult_enum DeviceStatePoll(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;

    if (state.featureListState == FeatureListState::kRequestHeader) {
        device.queueRequestData(state.featureListAddress, state.featureListHeaderLength);
        state.featureListState = FeatureListState::kAwaitHeader;
    }
    // The test relies on the order of the enumerators: a state placed between these two is timed
    // as well and needs its own case in repeatFeatureListRequest, or nothing is requested again
    // for it.
    if (state.featureListState >= FeatureListState::kAwaitHeader &&
        state.featureListState <= FeatureListState::kAwaitListAgain) {
        const DeviceTime now = device.now();
        // The first poll in a waiting state only starts the clock. A repeat comes at the earliest
        // one full interval later, and each repeat starts the interval anew.
        if (!state.featureListRequestTime) {
            state.featureListRequestTime = now;
        } else if (now - *state.featureListRequestTime >= kFeatureListRetryInterval) {
            repeatFeatureListRequest(device, state);
            state.featureListRequestTime = now;
        }
    }

    // Overdue reads are ended before the nodes are sent, so that writes released by the last of
    // them can go out in this same poll.
    endUnansweredReads(device);
    const QXResult_enum sendResult = sendPendingNodes(device, state);

    // State 1 means a request is due and state 2 that one is queued or in flight, which keeps
    // later polls from queueing another. If queueing fails, the state stays 1 for the next poll,
    // and this poll ends here.
    if (state.tampUpdateState == 1) {
        const QXResult_enum result =
            TAmpUpdateRequest(device, &TAmpUpdateComplete, &TAmpUpdateTimeout, nullptr);
        if (result != QX_SUCCESS) {
            return result;
        }
        state.tampUpdateState = 2;
    }

    if (state.pidUpdatePending != 0) {
        if (state.pidUpdateEnabled != 0 && state.pidUpdateAddress != 0) {
            writeRegisterWord(device, state.pidUpdateAddress, 1);
        }
        // The mark is cleared even when the update is disabled or has no address, so a request
        // made at such a time is dropped and not carried out later.
        state.pidUpdatePending = 0;
    }

    if ((state.ledFlags & 1) != 0) {
        const DeviceTime now = device.now();
        if (!state.ledToggleTime) {
            state.ledToggleTime = now;
        }
        // DeviceStateStartLEDAnimation has already written 1, so counts 0, 1 and 2 write 0, 1 and
        // 0, and the first toggle changes the value. At kLedToggleCount the animation is stopped,
        // which writes a final 0.
        if (now - *state.ledToggleTime >= kLedToggleInterval) {
            writeLedRegisters(device, state.ledToggleCount & 1);
            ++state.ledToggleCount;
            state.ledToggleTime = now;
            if (state.ledToggleCount >= kLedToggleCount) {
                DeviceStateStopLEDAnimation(device);
            }
        }
    }

    if (state.deferredWriteState == 1 && state.deferredWriteTime &&
        device.now() - *state.deferredWriteTime >= kDeferredWriteDelay) {
        if (state.deferredWriteEPIds[0] < 0 || state.deferredWriteEPIds[1] < 0) {
            return QX_WARNING_NOT_HANDLED;
        }
        // State 2 makes this a single step. The nodes are marked after sendPendingNodes has run,
        // so their writes go out with the next poll at the earliest.
        state.deferredWriteState = 2;
        DeviceStateEPNodesSetChanged(state.epNodes, state.deferredWriteEPIds[0]);
        DeviceStateEPNodesSetChanged(state.epNodes, state.deferredWriteEPIds[1]);
    }
    // A node's send failure is reported only now, so that it does not keep the steps above from
    // running.
    return sendResult;
}

QXResult_enum DeviceStateFeatureListHeader(impl::DeviceCore& device, const std::uint8_t* data,
                                           std::uint32_t length) {
    DeviceState& state = *device.deviceState;
    if (length < state.featureListHeaderLength || length < kFeatureListHeaderLength) {
        return QX_ERROR_LENGTH;
    }
    // A wrong tag is not an error. The state stays as it is, so while the header is awaited the
    // poll requests it again after the retry interval.
    if (std::strncmp(reinterpret_cast<const char*>(data), state.featureListTag, 8) != 0) {
        return QX_SUCCESS;
    }
    const std::uint32_t listLength = readLE<std::uint32_t>(data + 8);
    // The device's length must leave the whole list deliverable in one read.
    const std::uint64_t total = std::uint64_t{listLength} + state.featureListHeaderLength;
    if (total > kDeviceReadBufferSize) {
        deviceLog(logging::error) << "Feature list length " << listLength
                                  << " exceeds the read buffer (" << kDeviceReadBufferSize
                                  << " bytes).";
        return QX_ERROR_LENGTH;
    }
    state.featureListLength = listLength;

    // A repeated header replaces the earlier item. The pointer and row are reset at once, so that
    // they do not refer to a removed item if the insertion below fails.
    if (state.featuresRow >= 0) {
        FeatureMapRemove(&state.featureMap, state.featuresRow);
        state.featuresItem = nullptr;
        state.featuresRow = -1;
    }
    static const char kName[8] = {'F', 'E', 'A', 'T', 'U', 'R', 'E', 'S'};
    FeatureItem* item = nullptr;
    const QXResult_enum result = FeatureMapInsert(&state.featureMap, state.featureListAddress, 1,
                                                  static_cast<std::uint32_t>(total),
                                                  state.featureListAddress | 0xFFF, kName, &item);
    if (result != QX_SUCCESS) {
        return result;
    }
    state.featuresItem = item;
    state.featuresRow = FeatureMapItemIndex(&state.featureMap, item);
    item->callback = [](impl::DeviceCore& dev, FeatureItem* it, std::uint32_t address,
                        std::uint32_t instance, const std::uint8_t* bytes,
                        std::uint32_t remaining) {
        return dev.onFeatureListData(it, address, instance, bytes, remaining);
    };
    device.queueRequestData(state.featureListAddress, static_cast<std::uint32_t>(total));
    state.featureListState = FeatureListState::kAwaitList;
    // Clearing the time gives the list read its own full retry interval, not the rest of the
    // header's.
    state.featureListRequestTime.reset();
    return QX_SUCCESS;
}

void DeviceStateBeginReadBatch(impl::DeviceCore& device) {
    ++device.deviceState->readBatches;
}

// Only the step from one open batch to none notifies the tree. With two batches open, the first
// end sees 2 and returns, and the second sees 1 and notifies. The first completed batch announces
// the device as added and starts the LEDs; later ones report a change.
void DeviceStateEndReadBatch(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    const int before = state.readBatches--;
    if (before != 1) {
        return;
    }
    std::shared_ptr<TreeNode> deviceNode = state.tree ? state.tree->node : nullptr;
    if (state.deviceAnnounced != 0) {
        device.notifyDeviceTree(deviceNode, QX_DEVICE_CHANGED);
    } else {
        device.notifyDeviceTree(deviceNode, QX_DEVICE_ADDED);
        deviceLog(logging::info, "Start LED animation.");
        DeviceStateStartLEDAnimation(device);
        state.deviceAnnounced = 1;
    }
}

void DeviceStateRequestRead(impl::DeviceCore& device, int epId) {
    BringUpHold& hold = device.deviceState->epNodes.bringUpHold;
    const int before = hold.outstandingReads();
    DeviceStateEPNodesRequestRead(device.deviceState->epNodes, epId);
    // Only the step from 0 to 1 outstanding reads opens a batch and starts the answer clock;
    // further reads join the open batch. DeviceStateReadsComplete closes it.
    if (before == 0 && hold.outstandingReads() == 1) {
        hold.readsMoved(device.now());
        DeviceStateBeginReadBatch(device);
    }
}

// Returns true when this was the last outstanding read. The caller must then call
// DeviceStateReadsComplete, or the batch stays open and held writes keep waiting. An answer for an
// unknown node, or for one with no read pending, returns false and leaves the count alone, so a
// duplicate is not counted twice.
bool DeviceStateReadAnswered(impl::DeviceCore& device, int epId) {
    DeviceState& state = *device.deviceState;
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, epId);
    if (!node || (node->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) == 0) {
        return false;
    }
    const bool last = state.epNodes.bringUpHold.readAnswered(device.now());
    node->flags &= static_cast<std::uint8_t>(
        ~(kEPNodeReadWanted | kEPNodeReadRequested | kEPNodeWrittenWhileReading));
    return last;
}

void DeviceStateReadsComplete(impl::DeviceCore& device) {
    BringUpHold::runHooks(device);
    // A hook may have destroyed the device state, and nothing is left to release or announce then.
    if (!device.deviceState) {
        return;
    }
    DeviceStateEPNodes& nodes = device.deviceState->epNodes;
    // Held writes return to the pending set before the tree is notified, so they are already
    // queued for the next walk when the notification runs.
    nodes.bringUpHold.release(nodes.pending);
    DeviceStateEndReadBatch(device);
}

void DeviceStateReadDone(impl::DeviceCore& device, int epId) {
    if (DeviceStateReadAnswered(device, epId)) {
        DeviceStateReadsComplete(device);
    }
}

QXResult_enum DeviceStateAddLEDRegister(impl::DeviceCore& device, std::uint32_t address) {
    try {
        device.deviceState->ledRegisters.push_back(address);
    } catch (const std::bad_alloc&) {
        // push_back leaves the list unchanged when memory runs out, so the registers added before
        // remain usable.
        return QX_ERROR_NO_MEMORY;
    }
    return QX_SUCCESS;
}

void DeviceStateStartLEDAnimation(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    // A second start while the animation runs is ignored, so it does not restart the toggle count.
    if ((state.ledFlags & 1) != 0) {
        return;
    }
    state.ledToggleTime.reset();
    state.ledToggleCount = 0;
    state.ledFlags |= 1;
    writeLedRegisters(device, 1);
    device.flush();
}

void DeviceStateStopLEDAnimation(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    if ((state.ledFlags & 1) == 0) {
        return;
    }
    // With the flag cleared, the poll toggles no more, and a further stop returns early without
    // writing.
    state.ledFlags &= static_cast<std::uint8_t>(~1u);
    writeLedRegisters(device, 0);
    device.flush();
}

void DeviceStateArmDeferredWrite(impl::DeviceCore& device) {
    device.deviceState->deferredWriteState = 0;
}

void DeviceStateSetStats(impl::DeviceCore& device, int index, double value) {
    // STATS_TEMP itself is accepted, so it must remain the highest index and statsEPIds must have
    // an entry for it.
    if (index < 0 || index > STATS_TEMP) {
        return;
    }
    DeviceState& state = *device.deviceState;
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, state.statsEPIds[index]);
    if (!node || !node->updateData) {
        return;
    }
    std::uint8_t bytes[8];
    writeLE<double>(bytes, value);
    // The value is handed over as 8 little-endian bytes, the form in which the node's update
    // callback takes its data.
    const QXResult_enum result = node->updateData(device, node, bytes, 8);
    // A full output FIFO is a busy server, not a failing instrument: the value is published
    // again with the next interval.
    if (result != QX_SUCCESS && result != QX_WARNING_OVERFLOW) {
        QX_THROW(QXDeviceException("Can't get stats, error " +
                                   std::to_string(static_cast<int>(result))));
    }
}

void TAmpUpdateComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                        void* /*user*/) {
    deviceLog(logging::debug, __PRETTY_FUNCTION__);
    bool anySet = false;
    // Only whole words are read: an answer of 10 bytes gives two words and its last 2 bytes are
    // ignored.
    for (std::uint32_t i = 0; i < length / 4; ++i) {
        const std::uint32_t word = readLE<std::uint32_t>(data + 4 * i);
        deviceLog(logging::debug, "tamp " + std::to_string(i) + " state=" + std::to_string(word));
        anySet = anySet || word != 0;
    }
    // One nonzero word is enough to go back to state 1, which makes the next poll ask again. Zeros
    // throughout, or an answer without a whole word, end the cycle.
    device.deviceState->tampUpdateState = anySet ? 1 : 0;
}

void TAmpUpdateTimeout(impl::DeviceCore& device, void* /*user*/) {
    // Back to state 1, so that an unanswered request is repeated by the next poll; left at 2, the
    // cycle would stop for good.
    device.deviceState->tampUpdateState = 1;
}

}  // namespace trlab
