/*
 * Builds the status nodes of a device and carries the instrument's status block through them to
 * subscribers. Creation wires the handlers and stores the EPIds that link related nodes in their
 * aux blocks. Later, an update handler decodes the little-endian bytes, compares them with the
 * node's shadow and publishes what changed, while read handlers answer from that shadow. The flag
 * word takes a detour through the attached status modules and is then split into one node per bit.
 * The echo pair shares a queue instead: a write fills it, the send step takes from it, and the
 * value read back releases the next send.
 */
#include "nodegroups/status.h"

#include <cstring>

#include "device/command_handling.h"
#include "device/create_ep.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/device_poll.h"
#include "device/group_roots.h"
#include "device/shadow_word.h"
#include "device/value_reply.h"
#include "modules/server_module_base.h"
#include "nodegroups/echo_queue.h"
#include "nodegroups/option_tables.h"
#include "nodegroups/status_modules.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

namespace trlab::NodeDefs::KT5::StatusNodes {

// The fourth argument restarts at 1 below each parent, while the last one runs on without a gap
// from 40 to 59 across the nested namespace too. A node added here has to fit both sequences.
VERODOVE_NODE_DEFINITION(Time, kPlain, "TIME", 1, 40);
VERODOVE_NODE_DEFINITION(Flags, kPlain, "FLAGS", 2, 41);
namespace FlagsNodes {
VERODOVE_NODE_DEFINITION(Binary, kPlain, "BINARY", 1, 42);
VERODOVE_NODE_DEFINITION(PllLock, kPlain, "PLLLOCK", 2, 43);
VERODOVE_NODE_DEFINITION(DcmLock, kPlain, "DCMLOCK", 3, 44);
VERODOVE_NODE_DEFINITION(Fx2Rx, kPlain, "FX2RX", 4, 45);
VERODOVE_NODE_DEFINITION(PkgLoss, kPlain, "PKGLOSS", 5, 46);
VERODOVE_NODE_DEFINITION(MixerClip, kPlain, "MIXERCLIP", 6, 47);
// An instance definition, since createStatusEPs makes two of these under the same parent.
// AdcClipChannel follows the same pattern.
VERODOVE_NODE_DEFINITION(MixerClipChannel, kInstance, "", 1, 48);
VERODOVE_NODE_DEFINITION(AdcClip, kPlain, "ADCCLIP", 7, 49);
VERODOVE_NODE_DEFINITION(AdcClipChannel, kInstance, "", 1, 50);
VERODOVE_NODE_DEFINITION(ScopeSkipped, kPlain, "SCOPESKIPPED", 8, 51);
VERODOVE_NODE_DEFINITION(DemodSampleLoss, kPlain, "DEMODSAMPLELOSS", 9, 52);
}  // namespace FlagsNodes
VERODOVE_NODE_DEFINITION(FifoLevel, kPlain, "FIFOLEVEL", 3, 53);
VERODOVE_NODE_DEFINITION(ADC0Min, kPlain, "ADC0MIN", 4, 54);
VERODOVE_NODE_DEFINITION(ADC0Max, kPlain, "ADC0MAX", 5, 55);
VERODOVE_NODE_DEFINITION(ADC1Min, kPlain, "ADC1MIN", 6, 56);
VERODOVE_NODE_DEFINITION(ADC1Max, kPlain, "ADC1MAX", 7, 57);
VERODOVE_NODE_DEFINITION(EchoWrite, kPlain, "ECHOWRITE", 8, 58);
VERODOVE_NODE_DEFINITION(EchoRead, kPlain, "ECHOREAD", 9, 59);

namespace {

// A flag node: an integer 0/1 read-only node with a two-entry option table.
void describeFlag(TreeNode& node, const char* shortText, const NodeOptionTable& options) {
    node.setProperty("short", shortText);
    node.setProperty("read", "integer");
    node.setProperty("unit", "Boolean");
    setOptions(node, options);
}

// One table serves both the mixer and the ADC channel nodes. The local static is built on the
// first call and lives until the program ends, so the returned reference stays valid.
const NodeOptionTable& clippingOptions() {
    static const NodeOptionTable options{{"no clipping", 0}, {"clipping", 1}};
    return options;
}

// The bounds describe a signed byte, which is how the update and read handlers decode it. With the
// unit of 64 LSB, a reading of 10 stands for 640 LSB.
void describeExtreme(TreeNode& node, const char* shortText) {
    node.setProperty("short", shortText);
    node.setProperty("read", "integer");
    node.setProperty("unit", "64 LSB");
    node.setProperty("from", std::int64_t{-127});
    node.setProperty("to", std::int64_t{127});
}

}  // namespace

void Time::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{6});
    node.setProperty("short", "The current timestamp.");
    node.setProperty("read", "double");
    node.setProperty("unit", "s");
}

void Flags::describe(TreeNode& node) {
    node.setProperty("short", "Node containing some status flags.");
}

namespace FlagsNodes {

void Binary::describe(TreeNode& node) {
    // Bits 0 to 9 follow the slot order of the createFlagEP calls, so bit 4 here is the first
    // mixer channel node and bit 6 the first ADC channel node. Bits 10 to 12, 20 and 21 have no
    // node of their own and show up only in this word. A value of 0x11 means PLL unlocked and
    // output 1 clipped.
    static const NodeOptionTable options{
        bitOption("PLL unlocked", 0),
        bitOption("HF clock unlocked", 1),
        bitOption("FX2 RX error", 2),
        bitOption("Package loss", 3),
        bitOption("Output 1 clipped", 4),
        bitOption("Output 2 clipped", 5),
        bitOption("Input 1 clipped", 6),
        bitOption("Input 2 clipped", 7),
        bitOption("Scope skipped a shot", 8),
        bitOption("FX2 TX buffer almost full", 9),
        bitOption("0", 10),
        bitOption("PLL unlocked (version without de-bouncing)", 11),
        bitOption("FX2 TX package lost", 12),
        bitOption("PLL 1 locked", 20),
        bitOption("PLL 2 locked", 21),
    };
    node.setProperty("short", "A binary representation of all flags.");
    node.setProperty("detailed", "When multiple flags are set the values are or-ed.");
    node.setProperty("read", "integer");
    node.setProperty("unit", "bit-coded");
    setOptions(node, options);
}

void PllLock::describe(TreeNode& node) {
    // The value is the error bit of the flag word, so it runs opposite to the node's name: 0 is
    // the locked state. DCMLOCK and FX2RX are inverted in the same way.
    static const NodeOptionTable options{{"PLL locked", 0}, {"PLL not locked", 1}};
    describeFlag(node, "Flag indicating if the internal PLL for clock generation has locked.",
                 options);
}

void DcmLock::describe(TreeNode& node) {
    static const NodeOptionTable options{{"DCM locked", 0}, {"DCM not locked", 1}};
    describeFlag(node,
                 "Flag indicating if the internal digital clock manager (DCM) has locked.",
                 options);
}

void Fx2Rx::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Device receives", 0}, {"Device does not receive", 1}};
    describeFlag(node, "Flag indicating if the device receives data via USB.", options);
}

void PkgLoss::describe(TreeNode& node) {
    static const NodeOptionTable options{{"no packet loss", 0}, {"packets are lost", 1}};
    describeFlag(node, "Flag indicating that the device lost data when sending via USB.",
                 options);
}

void MixerClip::describe(TreeNode& node) {
    node.setProperty("short", "Flags indicating that the internal mixer is clipping.");
}

void MixerClipChannel::describe(TreeNode& node) {
    describeFlag(node, "Flag indicating that this mixer-channel is clipping.", clippingOptions());
}

void AdcClip::describe(TreeNode& node) {
    node.setProperty("short", "Flags indicating that the AD-converter is clipping.");
}

void AdcClipChannel::describe(TreeNode& node) {
    describeFlag(node, "Flag indicating that this ADC-channel is clipping.", clippingOptions());
}

void ScopeSkipped::describe(TreeNode& node) {
    static const NodeOptionTable options{{"no data skipped", 0}, {"data skipped", 1}};
    describeFlag(node, "Flag indicating that scope data has been skipped.", options);
    node.setProperty("detailed", "This happens when too much data is being sent over USB.");
}

void DemodSampleLoss::describe(TreeNode& node) {
    static const NodeOptionTable options{{"no demodulator data lost", 0},
                                         {"demodulator data lost", 1}};
    describeFlag(node, "Flag indicating that demodulator data has been lost.", options);
}

}  // namespace FlagsNodes

void FifoLevel::describe(TreeNode& node) {
    // The device delivers one raw byte; the handlers multiply it by kFifoLevelScale before it
    // leaves, so the range and unit given here apply to the scaled value, not to the shadow.
    node.setProperty("precision", std::int64_t{2});
    node.setProperty("short", "Percentage of TX FIFO used.");
    node.setProperty("read", "double");
    node.setProperty("unit", "Percent");
    node.setProperty("from", std::int64_t{0});
    node.setProperty("to", std::int64_t{100});
}

void ADC0Min::describe(TreeNode& node) {
    describeExtreme(node, "The minimum value on Signal Input 1 (ADC0) during 100 ms.");
}
void ADC0Max::describe(TreeNode& node) {
    describeExtreme(node, "The maximum value on Signal Input 1 (ADC0) during 100 ms.");
}
void ADC1Min::describe(TreeNode& node) {
    describeExtreme(node, "The minimum value on Signal Input 2 (ADC1) during 100 ms.");
}
void ADC1Max::describe(TreeNode& node) {
    describeExtreme(node, "The maximum value on Signal Input 2 (ADC1) during 100 ms.");
}

void EchoWrite::describe(TreeNode& node) {
    node.setProperty("short", "32bits written to this node will be echoed back via ECHOREAD node.");
    node.setProperty("write", "integer");
}

void EchoRead::describe(TreeNode& node) {
    node.setProperty("short", "32bits written to ECHOWRITE node are echoed here.");
    node.setProperty("read", "integer");
}

}  // namespace trlab::NodeDefs::KT5::StatusNodes

namespace trlab {
namespace {

namespace Defs = NodeDefs::KT5::StatusNodes;
namespace FlagDefs = NodeDefs::KT5::StatusNodes::FlagsNodes;

// Slot number and bit number are the same thing: this count sizes the aux block of BINARY and
// bounds the loop that splits the word. Raising it needs a matching createFlagEP call for the new
// slot.
constexpr std::uint32_t kFlagNodeCount = 10;
// Number of extreme nodes and also of payload bytes, one signed byte per node in the order minimum
// and maximum of ADC0, then minimum and maximum of ADC1.
constexpr std::uint32_t kExtremeCount = 4;

// The EPId in slot `index` of a node's aux block, -1 when the block is shorter.
int auxEPId(const DeviceStateEPNode& node, std::uint32_t index) {
    // Slots are four bytes wide, so slot 3 fills bytes 12 to 15 and needs a block of at least 16
    // bytes.
    if (node.aux.size() < 4 * (index + 1)) {
        return -1;
    }
    return static_cast<int>(readLE<std::uint32_t>(node.aux.data() + 4 * index));
}

// A shadow that is too short reads as 0. StatusTimeUpdateData checks the size itself before it
// compares, so there the fallback cannot pass for a stored timestamp.
std::uint64_t shadowU64(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// Gives null for a missing node as well as for one with no customization or one of another type,
// so callers need a single test. The pointer is borrowed: the node's customization owns the queue,
// and the caller must keep the node alive while using it.
NodeCustomizationEchoWrite* echoQueueOf(const DeviceStateEPNodePtr& node) {
    return node ? dynamic_cast<NodeCustomizationEchoWrite*>(node->customization.get()) : nullptr;
}

// Makes a flag node that has no register item of its own; its value arrives when
// StatusFlagsBinaryUpdateData calls its updateData. The aux block of BINARY must already have its
// full size, because the EPId is written straight into it: slot 5 goes to bytes 20 to 23.
template <class Def>
void createFlagEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                  const std::shared_ptr<TreeNode>& parent, std::uint32_t slot,
                  const DeviceStateEPNodePtr& binary) {
    DeviceStateEPNodePtr flag =
        DeviceStateCreateEP<Def>(device, group, parent, 4, 0, -1, -1, 0, -1);
    flag->readData = BoolReadData;
    flag->updateData = BoolUpdateData;
    writeLE<std::uint32_t>(binary->aux.data() + 4 * slot, static_cast<std::uint32_t>(flag->epId));
}

// Sends a value nobody asked for: no requester tag, addressed to the subscribers. The result is
// passed back so that a caller can decide whether to keep its old shadow.
QXResult_enum publishInteger(impl::DeviceCore& device, int epId, std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester,
                                   static_cast<std::uint32_t>(epId), QX_REPLY_TO_SUBSCRIBERS,
                                   value);
}

}  // namespace

// Creates the nodes in dependency order: a node whose EPId goes into another's aux block must
// exist before that block is filled. Time, flags, FIFO level, extremes and the echo pair sit at
// the offsets 0, 8, 12, 16, 32 and 36 of the one item.
QXResult_enum createStatusEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    // Must precede the access to items[0], which is there only if a range was delivered.
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    FeatureItem* item = items[0];
    // Before any endpoint, so that FLAGS/BINARY gets it attached; a rebuild keeps the one
    // the device already has.
    statusLockHandler(device);

    DeviceStateEPNodePtr time =
        DeviceStateCreateEP<Defs::Time>(device, group, root, 8, 8, item, 0, 0, -1);
    time->updateData = StatusTimeUpdateData;
    time->readData = StatusTimeReadData;

    const std::shared_ptr<TreeNode> flags = addTreeNode<Defs::Flags>(root);
    DeviceStateEPNodePtr binary =
        DeviceStateCreateEP<FlagDefs::Binary>(device, group, flags, 4, 4, item, 0, 8, -1);
    binary->updateData = StatusFlagsBinaryUpdateData;
    binary->readData = UInt32ReadData;
    binary->writeNumber = StatusFlagsBinaryWriteData;
    // Reserves 40 bytes for the ten EPIds. It has to stand before the createFlagEP calls, which
    // write into this block without checking its size.
    DeviceStateEPNodeSetAux(device, binary, 4 * kFlagNodeCount, nullptr);

    createFlagEP<FlagDefs::PllLock>(device, group, flags, 0, binary);
    createFlagEP<FlagDefs::DcmLock>(device, group, flags, 1, binary);
    createFlagEP<FlagDefs::Fx2Rx>(device, group, flags, 2, binary);
    createFlagEP<FlagDefs::PkgLoss>(device, group, flags, 3, binary);
    const std::shared_ptr<TreeNode> mixerClip = addTreeNode<FlagDefs::MixerClip>(flags);
    // The two channels are told apart by their slots alone: 4 is output 1 and 5 is output 2, as in
    // the option table of BINARY. The ADC channels below do the same with 6 and 7.
    createFlagEP<FlagDefs::MixerClipChannel>(device, group, mixerClip, 4, binary);
    createFlagEP<FlagDefs::MixerClipChannel>(device, group, mixerClip, 5, binary);
    const std::shared_ptr<TreeNode> adcClip = addTreeNode<FlagDefs::AdcClip>(flags);
    createFlagEP<FlagDefs::AdcClipChannel>(device, group, adcClip, 6, binary);
    createFlagEP<FlagDefs::AdcClipChannel>(device, group, adcClip, 7, binary);
    createFlagEP<FlagDefs::ScopeSkipped>(device, group, flags, 8, binary);
    createFlagEP<FlagDefs::DemodSampleLoss>(device, group, flags, 9, binary);

    DeviceStateEPNodePtr fifoLevel =
        DeviceStateCreateEP<Defs::FifoLevel>(device, group, root, 1, 1, item, 0, 12, -1);
    fifoLevel->updateData = StatusFifoLevelUpdateData;
    fifoLevel->readData = StatusFifoLevelReadData;

    // Only the first node holds data, four bytes covering all the extremes; the other three are
    // created with zero sizes and read from it. The array order is the byte order of the payload,
    // so it must not be changed alone.
    DeviceStateEPNodePtr extremes[kExtremeCount] = {
        DeviceStateCreateEP<Defs::ADC0Min>(device, group, root, 4, 4, item, 0, 16, -1),
        DeviceStateCreateEP<Defs::ADC0Max>(device, group, root, 0, 0, item, 0, 0, -1),
        DeviceStateCreateEP<Defs::ADC1Min>(device, group, root, 0, 0, item, 0, 0, -1),
        DeviceStateCreateEP<Defs::ADC1Max>(device, group, root, 0, 0, item, 0, 0, -1),
    };
    // Set on the first node only, because one delivery carries the values of all four.
    extremes[0]->updateData = StatusAdcUpdateData;
    std::uint8_t extremeIds[4 * kExtremeCount];
    for (std::uint32_t i = 0; i < kExtremeCount; ++i) {
        writeLE<std::uint32_t>(extremeIds + 4 * i, static_cast<std::uint32_t>(extremes[i]->epId));
    }
    // Each of the four gets the same table of EPIds, which lets a node find both its own position
    // and, in slot 0, the node with the bytes.
    for (const DeviceStateEPNodePtr& extreme : extremes) {
        extreme->readData = StatusAdcReadData;
        DeviceStateEPNodeSetAux(device, extreme, sizeof extremeIds, extremeIds);
    }

    DeviceStateEPNodePtr echoWrite =
        DeviceStateCreateEP<Defs::EchoWrite>(device, group, root, 0, 4, item, 0, 32, -1);
    // Pending values live in this queue, not in a shadow word. Without it, the write, send and
    // read-back handlers all end in QX_ERROR_TIMEOUT.
    echoWrite->customization = std::make_shared<NodeCustomizationEchoWrite>();
    echoWrite->sendWrite = StatusEchoWriteSendWrite;
    echoWrite->writeNumber = StatusEchoWriteWriteData;

    DeviceStateEPNodePtr echoRead =
        DeviceStateCreateEP<Defs::EchoRead>(device, group, root, 4, 4, item, 0, 36, -1);
    // Slot 0 tells ECHOREAD which node holds the queue, so that a value coming back can be matched
    // against what was written.
    std::uint8_t echoWriteId[4];
    writeLE<std::uint32_t>(echoWriteId, static_cast<std::uint32_t>(echoWrite->epId));
    DeviceStateEPNodeSetAux(device, echoRead, sizeof echoWriteId, echoWriteId);
    echoRead->updateData = StatusEchoReadUpdateData;
    echoRead->sendRead = DeviceStateSendReadRequest;
    echoRead->readData = UInt32ReadData;
    // Gives the shadow a defined value first, so a client reading before the device has replied
    // gets 0.
    storeWord(*echoRead, 0);
    DeviceStateRequestRead(device, echoRead->epId);
    return QX_SUCCESS;
}

// Answers from the shadow word without asking the device, so the reply is as recent as the last
// update. BINARY and ECHOREAD share it.
QXResult_enum UInt32ReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, std::int64_t{shadowWord(*node)});
}

QXResult_enum StatusTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER,
                                   static_cast<std::int64_t>(shadowU64(*node)));
}

// Needs eight bytes in both the payload and the shadow; otherwise nothing is changed.
QXResult_enum StatusTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    // The extension runs before the comparison, so statusTimestamp sees every delivery of
    // sufficient length, even one that repeats the last value. What is compared, stored and
    // published is the extended value, not the raw one.
    const std::uint64_t value =
        device.deviceState->statusTimestamp.extend(readLE<std::uint64_t>(data));
    if (value == shadowU64(*node)) {
        return QX_SUCCESS;
    }
    writeLE<std::uint64_t>(node->bytes.data(), value);
    return publishInteger(device, node->epId, static_cast<std::int64_t>(value));
}

// Works in three steps: the modules take in the device's word, the merged word is read back and
// published, then its low ten bits are handed to the flag nodes.
QXResult_enum StatusFlagsBinaryUpdateData(impl::DeviceCore& device,
                                          const DeviceStateEPNodePtr& node,
                                          const std::uint8_t* data, std::uint32_t length) {
    if (length < 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t word = readLE<std::uint32_t>(data);
    // All modules get the new word before the merged one is fetched below; fetching earlier would
    // return a result based on the previous delivery.
    for (const auto& module : node->modules) {
        statusSetParamInt64(*module, kParamStatusFlags, 0, 0, std::int64_t{word});
    }
    // Relies on a module being attached to the node, which is why createStatusEPs calls
    // statusLockHandler before it creates BINARY.
    const std::int64_t merged =
        statusGetParamInt64(*statusSingleModule(node->modules), kParamStatusFlags, 0).second;
    // Compares the merged word, not the raw one: a changed lock bit is published even if the
    // device's own bits stayed the same. An equal word also skips the flag nodes.
    if (merged == static_cast<std::int64_t>(shadowWord(*node))) {
        return QX_SUCCESS;
    }
    storeWord(*node, static_cast<std::uint32_t>(merged));
    const QXResult_enum published = publishInteger(device, node->epId, merged);
    if (published != QX_SUCCESS) {
        return published;
    }
    // Each flag node gets its bit as a full 0 or 1 word. A merged value of 0x21 gives 1 to slot 0
    // (PLLLOCK) and slot 5 (the second mixer channel), and 0 to the other eight.
    for (std::uint32_t bit = 0; bit < kFlagNodeCount; ++bit) {
        DeviceStateEPNodePtr flag =
            DeviceStateEPNodesGet(device.deviceState->epNodes, auxEPId(*node, bit));
        // A slot whose node can't be found is passed over, so the remaining flags are still
        // updated.
        if (!flag || !flag->updateData) {
            continue;
        }
        std::uint8_t bitWord[4];
        writeLE<std::uint32_t>(bitWord, static_cast<std::uint32_t>((merged >> bit) & 1));
        const QXResult_enum result = flag->updateData(device, flag, bitWord, sizeof bitWord);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

QXResult_enum StatusFlagsBinaryWriteData(impl::DeviceCore& device,
                                         const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                         std::uint16_t tagB, double /*value*/,
                                         std::int64_t /*integer*/) {
    // The word is the device's, merged with the lock bits: a set only republishes it.
    const std::int64_t merged =
        statusGetParamInt64(*statusSingleModule(node->modules), kParamStatusFlags, 0).second;
    // Keeps the shadow equal to what subscribers are about to get, so a following device update
    // with the same merged word is not published again.
    storeWord(*node, static_cast<std::uint32_t>(merged));
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, merged);
}

QXResult_enum StatusFifoLevelReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB) {
    // An empty shadow reads as level 0 instead of being an error, unlike in the update handler,
    // which rejects it.
    const std::uint8_t level = node->bytes.empty() ? 0 : node->bytes[0];
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, level * kFifoLevelScale);
}

QXResult_enum StatusFifoLevelUpdateData(impl::DeviceCore& device,
                                        const DeviceStateEPNodePtr& node, const std::uint8_t* data,
                                        std::uint32_t length) {
    if (length < 1 || node->bytes.empty()) {
        return QX_ERROR_LENGTH;
    }
    // The raw bytes are compared, before scaling, so the test is exact and no floating-point
    // rounding can cause a needless publish.
    const std::uint8_t level = data[0];
    if (level == node->bytes[0]) {
        return QX_SUCCESS;
    }
    node->bytes[0] = level;
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, level * kFifoLevelScale);
}

// The node looks up its own EPId in the shared table to learn which byte is its own: ADC1MIN finds
// itself in slot 2 and so reads byte 2 of the ADC0MIN shadow.
QXResult_enum StatusAdcReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    std::uint32_t index = 0;
    while (index < kExtremeCount && auxEPId(*node, index) != node->epId) {
        ++index;
    }
    // The node isn't listed in its table, so there is no byte to answer with.
    if (index == kExtremeCount) {
        return QX_WARNING_NOT_HANDLED;
    }
    DeviceStateEPNodePtr source =
        DeviceStateEPNodesGet(device.deviceState->epNodes, auxEPId(*node, 0));
    if (!source || source->bytes.size() < kExtremeCount) {
        return QX_WARNING_NOT_HANDLED;
    }
    // The cast restores the sign: a stored byte of 0xF6 is reported as -10, not 246.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER,
                                   static_cast<std::int8_t>(source->bytes[index]));
}

// Splits one four-byte delivery over the four extreme nodes and passes changed values to the
// modules as well. Extra payload bytes are ignored.
QXResult_enum StatusAdcUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (length < kExtremeCount || node->bytes.size() < kExtremeCount) {
        return QX_ERROR_LENGTH;
    }
    for (std::uint32_t i = 0; i < kExtremeCount; ++i) {
        // An unchanged byte is neither published nor passed to the modules.
        if (data[i] == node->bytes[i]) {
            continue;
        }
        const std::int8_t value = static_cast<std::int8_t>(data[i]);
        // On a full reply FIFO the whole shadow stays, so the next delivery publishes again.
        const QXResult_enum result = publishInteger(device, auxEPId(*node, i), value);
        if (result != QX_SUCCESS) {
            return result;
        }
        // Even positions are minima, odd ones maxima, and half the index is the input: i = 3 gives
        // the maximum of input 1, which is ADC1MAX.
        const int kind = (i % 2 == 0) ? kParamConverterMinimum : kParamConverterMaximum;
        for (const auto& module : node->modules) {
            statusSetParamDouble(*module, kind, i / 2, 0, value * kAdcExtremeScale);
        }
    }
    std::memcpy(node->bytes.data(), data, kExtremeCount);
    return QX_SUCCESS;
}

// Queues the value and replies to subscribers at once; the reply shows that the value was
// accepted, not that the device has it.
QXResult_enum StatusEchoWriteWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                       std::int64_t integer) {
    NodeCustomizationEchoWrite* queue = echoQueueOf(node);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    // Keeps the low 32 bits only, and the reply carries this reduced value: writing -1 is reported
    // as 4294967295.
    const auto value = static_cast<std::uint32_t>(integer);
    // When the queue refuses the value, the writer gets an overflow warning and nothing is marked
    // or published.
    if (!queue->queueEcho(value)) {
        return QX_WARNING_OVERFLOW;
    }
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, std::int64_t{value});
}

// Sends at most one queued value per call. A further one waits until the node is marked changed
// again, by another write or by a matching echo.
QXResult_enum StatusEchoWriteSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint32_t address) {
    // With address 0 there is nowhere to write, so the call succeeds and leaves the queue as it
    // is.
    if (address == 0) {
        return QX_SUCCESS;
    }
    NodeCustomizationEchoWrite* queue = echoQueueOf(node);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    std::uint32_t value = 0;
    // An empty-handed take is no error: the call succeeds without queuing a device write.
    if (queue->takeNextEcho(&value)) {
        std::uint8_t word[4];
        writeLE<std::uint32_t>(word, value);
        // The begin call announces the address and the length, so it must come first and its
        // length must match the data that follows.
        device.queueWriteBegin(address, sizeof word);
        device.queueWriteData(word, sizeof word);
    }
    return QX_SUCCESS;
}

// Closes the echo loop: the returned word is checked against the queue of ECHOWRITE, found through
// aux slot 0. Only a length of exactly four is accepted, where the other handlers tolerate longer
// data.
QXResult_enum StatusEchoReadUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    if (length != 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t value = readLE<std::uint32_t>(data);
    DeviceStateEPNodePtr echoWrite =
        DeviceStateEPNodesGet(device.deviceState->epNodes, auxEPId(*node, 0));
    NodeCustomizationEchoWrite* queue = echoQueueOf(echoWrite);
    if (queue == nullptr) {
        return QX_ERROR_TIMEOUT;
    }
    // A match marks ECHOWRITE as changed, which lets its send step run again for the next queued
    // value.
    if (queue->matchEcho(value)) {
        DeviceStateEPNodeSetChanged(device.deviceState->epNodes, echoWrite);
    }
    // Stored and published without comparing to the old shadow, so writing 7 twice is reported
    // twice and a client can see each echo arrive.
    storeWord(*node, value);
    return publishInteger(device, node->epId, std::int64_t{value});
}

}  // namespace trlab
