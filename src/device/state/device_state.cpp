/*
 * Builds and tears down a device's state record and runs the small timer pool inside it. Creation
 * puts the record into the device object first, because the later steps reach it through that
 * object, then sets up the register map, the dispatcher tree, the core nodes and the feature-list
 * request. Node groups note the endpoints and map rows registered to them, so that clearing a
 * group can find its entries in the shared node table and register map. Timers move between a
 * stack of free records and a linked list kept in starting order.
 */
#include "device/state/device_state.h"

#include <exception>
#include <iterator>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_intake.h"
#include "device/state/device_poll.h"
#include "tree/command_messages.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// The gain-range table every input and coupling uses until the device's own tables have
// arrived: the single-precision ranges 5 mV to 2 V (widened to double), code 0, register
// value 0 and gain 1, so that each entry's range is its value.
std::vector<GainRangeEntry> builtInGainRangeTable() {
    // The float literals are widened as they are, so 0.1f becomes about 0.1000000015; an exact
    // comparison with the double 0.1 fails.
    static constexpr float kRanges[] = {0.005f, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f,
                                        0.08f,  0.09f, 0.1f,  0.2f,  0.3f,  0.4f,  0.5f,  0.6f,
                                        0.7f,   0.8f,  0.9f,  1.0f,  1.1f,  1.2f,  1.3f,  1.4f,
                                        1.5f,   1.6f,  1.7f,  1.8f,  1.9f,  2.0f};
    std::vector<GainRangeEntry> table;
    table.reserve(std::size(kRanges));
    for (float range : kRanges) {
        table.push_back(GainRangeEntry{static_cast<double>(range), 0, 0.0f, 1.0});
    }
    return table;
}

// Only for a timer that is in the list: a free record has two null links and would reset both head
// and tail. The caller puts the record back into the pool.
void unlinkTimer(DeviceState& state, DeviceStateTimer* timer) {
    if (timer->previous != nullptr) {
        timer->previous->next = timer->next;
    } else {
        state.timerHead = timer->next;
    }
    if (timer->next != nullptr) {
        timer->next->previous = timer->previous;
    } else {
        state.timerTail = timer->previous;
    }
    timer->previous = nullptr;
    timer->next = nullptr;
}

// Only the first timerFreeCount pool slots count; the slots above them still hold pointers to
// records that were handed out.
bool isFreeTimer(const DeviceState& state, const DeviceStateTimer* timer) {
    for (std::uint32_t i = 0; i < state.timerFreeCount; ++i) {
        if (state.timerPool[i] == timer) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Detects a wrap of the 48-bit counter by a backward jump of more than 0x3FFFFFFFFFFF, about a
// quarter of its range. After 0xFFFFFFFFFFF0 a raw 0x10 counts as a wrap and gives
// 0x1000000000010. A smaller step back leaves the high part alone, so the result may then be lower
// than the one before.
std::uint64_t TimestampExtender::extend(std::uint64_t raw) {
    constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;
    const std::uint64_t value = raw & kMask48;
    // Signed arithmetic matters: with unsigned values every forward step would turn into a huge
    // difference and count as a wrap.
    if (static_cast<std::int64_t>(lastRaw) - static_cast<std::int64_t>(value) >
        static_cast<std::int64_t>(0x3FFFFFFFFFFF)) {
        high += std::uint64_t{1} << 48;
    }
    lastRaw = value;
    return value | high;
}

// The arrays filled here have no initializer in the class and would otherwise hold indeterminate
// values; -1 stands for "none", since 0 is a valid index.
DeviceState::DeviceState() {
    for (int& id : statsEPIds) {
        id = -1;
    }
    for (auto& input : sigInCalibration) {
        for (double& factor : input) {
            factor = 1.0;
        }
    }
    for (int& index : signalIndexMap) {
        index = -1;
    }
    for (int& id : auxOutEPIds) {
        id = -1;
    }
    for (int& link : modSampleEPId) {
        link = -1;
    }
    for (int& word : pidRateEPIds) {
        word = -1;
    }
    const std::vector<GainRangeEntry> defaults = builtInGainRangeTable();
    // Each input and coupling gets its own copy, so one table can be replaced without touching the
    // others. The incoming tables stay empty.
    for (auto& input : gainRangeTables) {
        for (auto& table : input) {
            table = defaults;
        }
    }
    for (int i = 0; i < 8; ++i) {
        demodOscIndex[i] = i;
        oscFreqEPId[i] = -1;
    }
    addressCache.resize(kAddressCacheSlots);
    Cmd.Fifo = std::make_shared<DeviceCommandFifo>();
    // timerRecords owns the records for the life of the state; timerPool only holds raw pointers,
    // whose order changes as timers come and go.
    for (std::uint32_t i = 0; i < kTimerPoolSize; ++i) {
        timerRecords[i] = std::make_unique<DeviceStateTimer>();
        timerPool[i] = timerRecords[i].get();
    }
}

DeviceState::~DeviceState() {
    FeatureMapFree(&featureMap);
}

void DeviceState::clearAddressCache() {
    for (DeviceStateAddressCacheSlot& slot : addressCache) {
        slot = DeviceStateAddressCacheSlot{};
    }
}

// A failed map setup just drops the record, as there is no tree yet. Later failures, exceptions
// included, go through DeviceStateDestroy, which also takes the tree out of the dispatcher.
QXResult_enum DeviceStateCreate(impl::DeviceCore& device) {
    device.deviceState = std::make_unique<DeviceState>();
    DeviceState& state = *device.deviceState;
    state.cpuMessages.owner = &device;

    QXResult_enum result = FeatureMapInit(&state.featureMap);
    if (result != QX_SUCCESS) {
        device.deviceState.reset();
        return result;
    }
    // The address table is still empty, so it matches the map and node set as they stand now.
    state.cacheMapGeneration = state.featureMap.generation;
    state.cacheNodeMark = state.epNodes.changeCount;

    try {
        {
            DispatcherTreeCreator creator(static_cast<std::int32_t>(device.serial),
                                          device.outputFifo, device.inputFifo);
            state.tree = creator.getTree();
            state.tree->inputDoorbell = device.inputDoorbell();
            state.tree->outputDoorbell = device.outputDoorbell();
            // The device loop reports every message it takes (DeviceTakeCommands).
            state.tree->requesterQueueLimit = kRequesterQueueLimit;
        }
        result = device.buildCoreNodes();
        if (result == QX_SUCCESS) {
            result = static_cast<QXResult_enum>(DeviceStateRequestFeatureList(device));
        }
    } catch (...) {
        DeviceStateDestroy(device);
        throw;
    }
    if (result != QX_SUCCESS) {
        DeviceStateDestroy(device);
        return result;
    }
    // Without both a header length and a tag the state is left as it was, and no header request is
    // scheduled here.
    if (state.featureListHeaderLength != 0 && state.featureListTag != nullptr) {
        state.featureListState = FeatureListState::kRequestHeader;
    }
    return QX_SUCCESS;
}

void DeviceStateDestroy(impl::DeviceCore& device) {
    if (!device.deviceState) {
        return;
    }
    DeviceState& state = *device.deviceState;
    if (state.tree) {
        std::shared_ptr<TreeNode> deviceNode;
        {
            // The device node is carried out of this scope because the notification below needs it
            // after the tree and the record are gone.
            DispatcherTreeRemover remover(state.tree);
            deviceNode = remover.getNode();
        }
        state.tree.reset();
        if (state.deviceAnnounced != 0 && deviceNode) {
            // Free the record first: the notification reaches other subsystems and must
            // find the device gone whatever it throws.
            device.deviceState.reset();
            device.notifyDeviceTree(deviceNode, QX_DEVICE_REMOVED);
            return;
        }
    }
    device.deviceState.reset();
}

// The kind alone is the key: when a group exists, `parent` and `makeRoot` are ignored. The
// returned pointer survives growth of the vector, because the groups are held by unique_ptr.
DeviceStateNodeGroup* DeviceStateGetNodeGroup(
    impl::DeviceCore& device, NodeKind_enum kind, const std::shared_ptr<TreeNode>& parent,
    const std::function<std::shared_ptr<TreeNode>(const std::shared_ptr<TreeNode>&)>& makeRoot) {
    DeviceState& state = *device.deviceState;
    for (const auto& group : state.nodeGroups) {
        if (group->kind == kind) {
            return group.get();
        }
    }
    auto group = std::make_unique<DeviceStateNodeGroup>();
    group->kind = kind;
    group->root = makeRoot(parent);
    state.nodeGroups.push_back(std::move(group));
    return state.nodeGroups.back().get();
}

QXResult_enum DeviceStateNodeGroupRegisterEPNode(impl::DeviceCore& /*device*/,
                                                 DeviceStateNodeGroup* group,
                                                 const DeviceStateEPNodePtr& node) {
    if (!group->epIds.insert(node->epId).second) {
        deviceLog(logging::debug, "Already registered!");
    }
    return QX_SUCCESS;
}

QXResult_enum DeviceStateNodeGroupRegisterRow(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                              FeatureItem* item) {
    const int row = FeatureMapItemIndex(&device.deviceState->featureMap, item);
    if (row < 0) {
        return QX_WARNING_NOT_HANDLED;
    }
    group->rows.insert(row);
    return QX_SUCCESS;
}

// The group and its root stay registered, so DeviceStateGetNodeGroup finds them again for the
// rebuild.
QXResult_enum DeviceStateNodeGroupClear(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                        const std::shared_ptr<TreeNode>& /*deviceNode*/) {
    DeviceState& state = *device.deviceState;
    DeviceStateEPNodes& nodes = state.epNodes;
    BringUpHold& hold = nodes.bringUpHold;
    // Taken before the removal, to tell reads that end here from a count that was already zero;
    // otherwise clearing a group with no reads would trigger the completion.
    const bool reading = hold.outstandingReads() > 0;
    // A copy, extended by the rows of the nodes: the set removes each shared row once, and the
    // loop below can erase from group->rows while iterating.
    std::set<int> rows = group->rows;
    for (int epId : group->epIds) {
        auto it = nodes.nodes.find(epId);
        if (it == nodes.nodes.end()) {
            continue;
        }
        DeviceStateEPNode& node = *it->second;
        rows.insert(node.row);
        // A node counts as one outstanding read even with both marks set, so the hold is told
        // once.
        if ((node.flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0) {
            hold.readDropped();
            node.flags &= static_cast<std::uint8_t>(~(kEPNodeReadWanted | kEPNodeReadRequested));
        }
        nodes.nodes.erase(it);
        // cacheNodeMark is taken from this count, so a removal makes the two differ.
        ++nodes.changeCount;
    }
    for (int row : rows) {
        FeatureMapRemove(&state.featureMap, row);
        group->rows.erase(row);
    }
    group->epIds.clear();
    const QXResult_enum result = DispatcherTreeRemoveNodeChildren(state.tree, group->root);
    if (reading && hold.outstandingReads() == 0) {
        // The reads just removed were the last ones outstanding: what waited for them (hooks,
        // held writes, the announcement) goes on as if they had been answered.
        DeviceStateReadsComplete(device);
    }
    return result;
}

// The record handed out through `out` belongs to this timer only until it fires or is removed;
// after that the pool may give it to another one.
QXResult_enum DeviceStateAddTimer(impl::DeviceCore& device, std::chrono::microseconds duration,
                                  std::function<void(impl::DeviceCore&)> callback,
                                  DeviceStateTimer** out) {
    DeviceState& state = *device.deviceState;
    if (state.timerFreeCount == 0) {
        return QX_ERROR_LENGTH;
    }
    DeviceStateTimer* timer = state.timerPool[state.timerFreeCount - 1];
    timer->callback = std::move(callback);
    // Counted from the last tick, not from now.
    timer->start = state.timerNow.value_or(device.now());
    // With the last tick at 1000 ms, a 50 ms timer started at 1003 ms is due at 1050 ms.
    timer->due = timer->start + duration;
    timer->sequence = ++state.timerSequence;
    timer->previous = state.timerTail;
    timer->next = nullptr;
    if (state.timerTail != nullptr) {
        state.timerTail->next = timer;
    } else {
        state.timerHead = timer;
    }
    state.timerTail = timer;
    --state.timerFreeCount;
    if (out != nullptr) {
        *out = timer;
    }
    return QX_SUCCESS;
}

QXResult_enum DeviceStateRemoveTimer(impl::DeviceCore& device, DeviceStateTimer* timer) {
    DeviceState& state = *device.deviceState;
    // Returning a free record a second time would put it into the pool twice, and two timers would
    // then share it.
    if (timer == nullptr || isFreeTimer(state, timer)) {
        return QX_SUCCESS;
    }
    unlinkTimer(state, timer);
    // The record goes on top of the stack, so the next DeviceStateAddTimer takes this one.
    state.timerPool[state.timerFreeCount++] = timer;
    return QX_SUCCESS;
}

// Among due timers the order is that of starting, not of due time: if A was started before B, with
// A due at 30 and B at 10, a tick at 40 fires A first.
void DeviceStateRunTimers(impl::DeviceCore& device, DeviceTime now) {
    DeviceState& state = *device.deviceState;
    state.timerNow = now;
    // Keeps a callback that restarts a zero-length timer from looping forever: the new timer is
    // due at once, but its sequence, say 6 against 5 here, holds it back until the next tick.
    const std::uint64_t tickSequence = state.timerSequence;
    // Look the list up afresh after every callback: a callback may start or cancel timers.
    // Timers started during this tick are due later and wait for the next one.
    for (;;) {
        DeviceStateTimer* due = nullptr;
        for (DeviceStateTimer* t = state.timerHead; t != nullptr; t = t->next) {
            if (t->sequence <= tickSequence && t->due <= now) {
                due = t;
                break;
            }
        }
        if (due == nullptr) {
            return;
        }
        // Copied because the record is freed before the call, and a timer started by the callback
        // may reuse it and overwrite the function while it runs.
        std::function<void(impl::DeviceCore&)> callback = due->callback;
        DeviceStateRemoveTimer(device, due);
        if (callback) {
            callback(device);
        }
        // A callback may have destroyed the record; `state` would then dangle, so the list must
        // not be read again.
        if (!device.deviceState) {
            return;
        }
    }
}

}  // namespace trlab
