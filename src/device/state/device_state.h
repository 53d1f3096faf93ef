// device/state/: the device state and the work on it: the device object's base that owns it
// (device_core.cpp), endpoint nodes, the register map, shadow words, value replies, the one-bit
// callbacks, sample records, the poll, command handling and intake, and the device command
// channel.
//
// The per-device state block of the device engine: the device's dispatcher tree, the
// download state of its feature list, the register map, the endpoint nodes keyed by EPId,
// the table of resolved register addresses, the node groups, the device command channel,
// a small pool of timers, the LED animation and the working state that the node groups
// keep per device. The functions that work on it are C-style, take the device object first
// and return result codes.
//
// Ownership: the device object owns the record (DeviceCore::deviceState); the record owns
//   the register map, the endpoint nodes, the address table, the node groups, the timer
//   records and the command FIFO, and shares the dispatcher tree with the dispatcher.
// Lifetime: from DeviceStateCreate (device thread start) to DeviceStateDestroy.
// Thread-safety: none of its own. Only the device's loop thread touches it (destruction
//   may run where the device object is destroyed). Tree changes happen under the
//   dispatcher tree locks, taken by the caller or by the operation as stated.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device_time.h"
#include "device/state/ep_node.h"
#include "device/state/feature_map.h"
#include "foundations/buffer_fifo.h"
#include "foundations/qx_result.h"
#include "tree/dispatcher_tree.h"
#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// Where the download of the device's feature list stands (DeviceState::featureListState).
// While it waits for an answer (kAwaitHeader to kAwaitListAgain) the poll asks again after
// 400 ms without one; the device loop can restart it from any state at kRequestHeader.
enum class FeatureListState {
    kNotArmed,            // no download set up
    kRequestHeader,       // the next poll requests the header
    kAwaitHeader,         // waiting for the 12-byte header at the aperture
    kAwaitList,           // waiting for the whole list (to find the board register)
    kAwaitBoardRegister,  // waiting for the board register
    kAwaitListAgain,      // waiting for the whole list again (to build the node groups)
    kDone,                // the node groups are built
};

// One node group of a device (a feature group, or the core groups RAW and STATS).
struct DeviceStateNodeGroup {
    NodeKind_enum kind = kNodeKindUnset;  // kind of the group's root; the group's key
    std::shared_ptr<TreeNode> root;
    std::set<int> epIds;  // endpoints registered to the group
    std::set<int> rows;   // register-map rows of the group's ranges
};

// One record of the timer pool.
struct DeviceStateTimer {
    std::function<void(impl::DeviceCore&)> callback;  // may be empty
    DeviceTime start{};
    DeviceTime due{};
    DeviceStateTimer* previous = nullptr;
    DeviceStateTimer* next = nullptr;
    std::uint64_t sequence = 0;  // order of starting; a tick fires only timers started before it
};

// Resolution of the latest delivery into one slot of the address table.
struct DeviceStateAddressCacheSlot {
    static constexpr std::uint32_t kMaxNodes = 4;

    std::uint32_t address = 0;  // 0 when the delivery hit no item
    std::uint32_t length = 0;   // bytes from `address` to the delivery's end
    FeatureItem* item = nullptr;
    std::uint32_t instance = 0;
    std::uint32_t nodeCount = 0;
    std::array<DeviceStateEPNodePtr, kMaxNodes> nodes;
    std::array<std::uint32_t, kMaxNodes> dataOffsets{};  // relative to the delivery address
    std::array<std::uint32_t, kMaxNodes> sizes{};
};

// Turns a raw 48-bit device time stamp into a 64-bit one.
struct TimestampExtender {
    std::uint64_t lastRaw = 0;
    std::uint64_t high = 0;

    std::uint64_t extend(std::uint64_t raw);
    // The last time stamp extended (0 before the first).
    std::uint64_t last() const { return lastRaw | high; }
};

// One entry of a signal input's gain-range table (hardware revisions 1 to 7).
struct GainRangeEntry {
    double value = 0.0;      // nominal range in V; a table ascends by it
    std::uint32_t code = 0;  // the device code: the low half of the range word
    float regValue = 0.0f;   // written to the input's table register when the entry is chosen
    double gain = 1.0;       // relative to nominal: full-scale factor = gain / value
};

// The real-time CPU group's assembler of the device's printf output.
struct CpuMessageAssembler {
    impl::DeviceCore* owner = nullptr;
    int epIds[2] = {-1, -1};
    std::uint32_t words[3] = {0, 0, 0};
    std::string text;
};

// The device command channel's state (queue of requests to the device's processor).
inline constexpr std::uint32_t kDeviceCommandSlots = 128;
inline constexpr std::uint32_t kDeviceCommandBytes = 131072;
using DeviceCommandFifo = BufferFifo<kDeviceCommandSlots, kDeviceCommandBytes>;

struct DeviceCommandChannel {
    int CodeRow = -1;  // register-map row of the command-word range
    int DataRow = -1;  // register-map row of the data aperture
    std::uint32_t CodeAddress = 0;
    std::uint32_t ValueAddress = 0;  // CodeAddress + 4 once set
    std::uint32_t DataAddress = 0;
    std::uint32_t DataCapacity = 0;  // largest payload: the data aperture's stride
    bool InFlight = false;
    std::shared_ptr<DeviceCommandFifo> Fifo;  // queued requests; the head is in flight
    DeviceStateTimer* Timer = nullptr;        // time-out of the request in flight
    bool Ready = false;                       // the device's processor accepts requests
    bool Guarding = false;  // after a time-out: waiting out a late answer, nothing is sent
};

struct DeviceState {
    static constexpr std::uint32_t kAddressCacheSlots = 8192;
    static constexpr std::uint32_t kTimerPoolSize = 4;

    DeviceState();
    ~DeviceState();
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;

    // Replaces every slot of the address table by an empty one.
    void clearAddressCache();

    DispatcherTreePtr tree;

    // Feature-list download.
    FeatureListState featureListState = FeatureListState::kNotArmed;
    std::uint32_t featureListAddress = 0;
    std::uint32_t featureListHeaderLength = 0;
    const char* featureListTag = nullptr;
    std::uint32_t featureListLength = 0;
    OptionalDeviceTime featureListRequestTime;
    FeatureItem* featuresItem = nullptr;
    int featuresRow = -1;
    std::uint32_t hwInfoAddress = 0;
    std::uint32_t hwInfoLength = 0;
    FeatureItem* hwInfoItem = nullptr;
    int hwInfoRow = -1;
    std::uint32_t hwInfo = 0;
    std::uint32_t hwRevision = 0;

    FeatureMap featureMap;
    DeviceStateEPNodes epNodes;
    std::uint64_t cacheMapGeneration = 0;  // featureMap.generation the address table matches
    std::uint32_t cacheNodeMark = 0;
    std::vector<DeviceStateAddressCacheSlot> addressCache;

    // Every stream buffer a node of this device writes (DeviceStateEPNodeBuffer); the loop
    // reads no data while one of them is nearly full (DeviceStateStreamsHaveRoom).
    std::vector<std::weak_ptr<BufferFifoBase>> streamBuffers;

    int statsEPIds[10];
    std::uint32_t rawReadAddress = 0;
    int rawDataEPId = -1;
    std::vector<std::unique_ptr<DeviceStateNodeGroup>> nodeGroups;

    // Working state of the node groups; each is written by the group that owns it.
    std::uint32_t oscCount = 0, demodCount = 0, pllCount = 0, pidCount = 0, sigInCount = 0,
                  auxInCount = 0, auxOutCount = 0, dioCount = 0, modCount = 0;
    std::uint32_t sigOutChannelLow = 0, sigOutChannelHigh = 0;
    std::uint16_t oscVersion = 0, demodVersion = 0, pllFeatureVersion = 0, sigInVersion = 0,
                  auxInVersion = 0, auxOutVersion = 0, dioVersion = 0;
    // Signal inputs (inputs 0 and 1 have tables, addresses and EPIds; the full-scale
    // factors cover 8 inputs): revision-0 calibration per input and gain code byte,
    // the EPIds of the RANGE nodes, and per input 1 / its range in V (0 while unknown).
    double sigInCalibration[2][256];
    std::uint32_t sigInCalibrationPackets[2] = {0, 0};
    int sigInRangeEPIds[2] = {-1, -1};
    double signalValues[8] = {};
    // Per demodulator the index of the input it uses, -1 until set.
    int signalIndexMap[32];
    // The SCALE nodes of the auxiliary outputs, in output order.
    int auxOutEPIds[32];
    std::uint32_t auxOutEPIdCount = 0;
    // Per modulator the row of the mode table its register block selects (0: off), and the
    // EPId of its SAMPLE stream (-1: none); modulators beyond the slots are not built.
    int modModeRow[8] = {};
    int modSampleEPId[8];
    int pidRateEPIds[4];  // PIDS/n/RATE, -1 where PID n does not exist
    double pidRate = 0.0;  // samples per second of every PID, from the rate word
    int deferredWriteEPIds[2] = {-1, -1};  // the signal inputs' IMP50 nodes
    // Gain-range tables per input and coupling selector (0 AC, 1 DC): the ones in use,
    // ascending by value, and the ones the device's packets fill; the packets received,
    // each input's selector and the address of its table register.
    std::vector<GainRangeEntry> gainRangeTables[2][2];
    std::vector<GainRangeEntry> incomingGainRangeTables[2][2];
    std::uint32_t gainRangePacketCount = 0;
    int sigInCouplingSelector[2] = {0, 0};
    std::uint32_t sigInTableRegister[2] = {0, 0};
    // Whether each input's RANGE word was chosen by this server (a client's write, or a move to
    // another table) rather than reported by the instrument or still the builder's stand-in:
    // only such a word is moved when the tables or the coupling turn out other than assumed.
    bool sigInRangeChosenHere[2] = {false, false};
    int demodOscIndex[8];
    int demodSincOn[8] = {};
    std::uint32_t demodInputIndex[32] = {};
    int demodItemRow = -1;
    std::uint32_t demodItemStride = 0, demodItemLength = 0;
    std::uint32_t demodFlags[8] = {};
    int oscFreqEPId[8];  // OSCS/n/FREQ, -1 while it does not exist
    int pllDemodEPId = -1;
    std::uint32_t pllDemodWords[2] = {0, 0};
    int demods67Row = -1;  // register-map row of demodulators 6 and 7 for the PLLs, -1: none

    std::uint32_t pidUpdateEnabled = 0;
    std::uint32_t pidUpdateAddress = 0;
    int tampUpdateState = 0;  // 0 idle, 1 wanted, 2 in flight
    std::uint8_t pidUpdatePending = 0;
    CpuMessageAssembler cpuMessages;

    // LED animation (device_poll.h).
    std::vector<std::uint32_t> ledRegisters;
    std::uint8_t ledFlags = 0;  // bit 0: the animation runs
    OptionalDeviceTime ledToggleTime;
    std::uint32_t ledToggleCount = 0;

    DeviceCommandChannel Cmd;

    // Timers (only the command channel uses them).
    OptionalDeviceTime timerNow;
    DeviceStateTimer* timerHead = nullptr;
    DeviceStateTimer* timerTail = nullptr;
    std::array<std::unique_ptr<DeviceStateTimer>, kTimerPoolSize> timerRecords;
    std::array<DeviceStateTimer*, kTimerPoolSize> timerPool{};  // free ones first
    std::uint32_t timerPoolSize = kTimerPoolSize;
    std::uint32_t timerFreeCount = kTimerPoolSize;
    std::uint64_t timerSequence = 0;

    std::uint32_t deviceAnnounced = 0;
    int readBatches = 0;
    TimestampExtender demodTimestamp, auxInTimestamp, dioTimestamp, statusTimestamp;
    int deferredWriteState = 2;  // termination hold: 0 armed, 1 holding, 2 idle
    OptionalDeviceTime deferredWriteTime;
};

// Creates the record, stores it in the device object, builds the dispatcher tree with the
// core groups and arms the feature-list download. On failure no record remains.
QXResult_enum DeviceStateCreate(impl::DeviceCore& device);
// Takes the device's tree out of the dispatcher (announcing the removal when the device was
// announced) and frees the record. Nothing happens without a record.
void DeviceStateDestroy(impl::DeviceCore& device);

// The group of that root kind, or a new one whose root `makeRoot` adds under `parent`.
DeviceStateNodeGroup* DeviceStateGetNodeGroup(
    impl::DeviceCore& device, NodeKind_enum kind, const std::shared_ptr<TreeNode>& parent,
    const std::function<std::shared_ptr<TreeNode>(const std::shared_ptr<TreeNode>&)>& makeRoot);

// The same for the group whose root is built from node definition Def.
template <class Def>
DeviceStateNodeGroup* DeviceStateGetNodeGroup(impl::DeviceCore& device,
                                              const std::shared_ptr<TreeNode>& parent) {
    return DeviceStateGetNodeGroup(
        device, Def::kind, parent,
        [](const std::shared_ptr<TreeNode>& p) { return addTreeNode<Def>(p); });
}

// Enters the node's EPId into the group (logs "Already registered!" when present); 0.
QXResult_enum DeviceStateNodeGroupRegisterEPNode(impl::DeviceCore& device,
                                                 DeviceStateNodeGroup* group,
                                                 const DeviceStateEPNodePtr& node);
// Enters the item's register-map row into the group; 0x4003 when the item is not mapped.
QXResult_enum DeviceStateNodeGroupRegisterRow(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                              FeatureItem* item);
// Removes everything the group made (nodes, rows, the root's children and their endpoints)
// so that it can be built again; when its nodes held the last outstanding reads, the reads
// complete (DeviceStateReadsComplete). The caller holds the tree lock.
QXResult_enum DeviceStateNodeGroupClear(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                        const std::shared_ptr<TreeNode>& deviceNode);

// Starts a one-shot timer of `duration` counted from the last tick; 0x8010 when all four
// records are in use.
QXResult_enum DeviceStateAddTimer(impl::DeviceCore& device, std::chrono::microseconds duration,
                                  std::function<void(impl::DeviceCore&)> callback,
                                  DeviceStateTimer** out);
// Cancels a timer; a free (or null) record changes nothing. Always 0.
QXResult_enum DeviceStateRemoveTimer(impl::DeviceCore& device, DeviceStateTimer* timer);
// Sets the tick time and fires the timers that are due by then, oldest first.
void DeviceStateRunTimers(impl::DeviceCore& device, DeviceTime now);

}  // namespace trlab
