/*
 * Describes the clock, timestamp-synchronization and property nodes of a device and supplies the
 * handlers behind them. createSystemEPs creates the endpoints and attaches the handlers, so it has
 * to run before any of them can be called. The clock and synchronization handlers share each
 * node's shadow bytes: writes and incoming updates go into the shadow, and reads answer from it.
 * Property nodes keep no such state and answer a constant captured when they were created. Replies
 * to a read go to the requester, while changed values go to the subscribers.
 */
#include "nodegroups/system.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "device/command_handling.h"
#include "device/create_ep.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/device_poll.h"
#include "device/shadow_word.h"
#include "device/value_reply.h"
#include "nodegroups/option_tables.h"
#include "nodegroups/system_checks.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

namespace trlab::NodeDefs::KT5::SystemNodes {

// The last argument runs from 20 to 33 across both namespaces without a repeat, while the one
// before it starts again at 1 inside PropertiesNodes. A new node has to fit both sequences.
VERODOVE_NODE_DEFINITION(ExtClk, kPlain, "EXTCLK", 1, 20);
VERODOVE_NODE_DEFINITION(HWRevision, kPlain, "HWREVISION", 2, 21);
VERODOVE_NODE_DEFINITION(SyncEnable, kPlain, "SYNCENABLE", 3, 22);
VERODOVE_NODE_DEFINITION(SyncReset, kPlain, "SYNCRESET", 4, 23);
VERODOVE_NODE_DEFINITION(SyncTime, kPlain, "SYNCTIME", 5, 24);
VERODOVE_NODE_DEFINITION(ActiveInterface, kPlain, "ACTIVEINTERFACE", 6, 25);
VERODOVE_NODE_DEFINITION(Properties, kPlain, "PROPERTIES", 7, 26);
namespace PropertiesNodes {
VERODOVE_NODE_DEFINITION(MinFreq, kPlain, "MINFREQ", 1, 27);
VERODOVE_NODE_DEFINITION(MaxFreq, kPlain, "MAXFREQ", 2, 28);
VERODOVE_NODE_DEFINITION(NegativeFreq, kPlain, "NEGATIVEFREQ", 3, 29);
VERODOVE_NODE_DEFINITION(TimeBase, kPlain, "TIMEBASE", 4, 30);
VERODOVE_NODE_DEFINITION(FreqResolution, kPlain, "FREQRESOLUTION", 5, 31);
VERODOVE_NODE_DEFINITION(MinTimeConstant, kPlain, "MINTIMECONSTANT", 6, 32);
VERODOVE_NODE_DEFINITION(MaxTimeConstant, kPlain, "MAXTIMECONSTANT", 7, 33);
}  // namespace PropertiesNodes

namespace {
const char kTbeatDetail[] =
    "When synchronizing timestamps between devices make sure that an appropriate cable is "
    "connected between the Tbeat ports of the master and slave devices.";

// The part common to the three on/off nodes. It sets no options, so each caller adds its own table
// after this call.
void describeSwitch(TreeNode& node) {
    node.setProperty("read", "integer");
    node.setProperty("write", "integer");
    node.setProperty("unit", "Boolean");
    node.setProperty("default", std::int64_t{0});
}
}  // namespace

void ExtClk::describe(TreeNode& node) {
    // Static, so the table is built once, on the first call, and not for each node described.
    static const NodeOptionTable options{{"Internal clock", 0}, {"External clock", 1}};
    node.setProperty("setting", true);
    node.setProperty("short", "Boolean value switching from internal to external clock.");
    node.setProperty("detailed",
                     "When using external clock, make sure that a clock generator is connected "
                     "to the Clock In connector.");
    describeSwitch(node);
    setOptions(node, options);
}

void HWRevision::describe(TreeNode& node) {
    node.setProperty("short", "The revision of the main-board.");
    node.setProperty("read", "integer");
}

void SyncEnable::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Default", 0}, {"Timestamp synchronization enabled", 1}};
    node.setProperty("setting", true);
    node.setProperty("short",
                     "Boolean value enabling multi-device timestamp synchronization over Tbeat.");
    node.setProperty("detailed", kTbeatDetail);
    describeSwitch(node);
    setOptions(node, options);
}

void SyncReset::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Default", 0}, {"Timestamp reset activated", 1}};
    node.setProperty("setting", true);
    node.setProperty("short", "Boolean value activating timestamp reset over Tbeat.");
    // The same text as for SyncEnable: both nodes depend on the Tbeat cabling.
    node.setProperty("detailed", kTbeatDetail);
    describeSwitch(node);
    setOptions(node, options);
}

void SyncTime::describe(TreeNode& node) {
    // Six decimals of a second show whole microseconds, which is coarser than the clock periods in
    // which the time is counted.
    node.setProperty("precision", std::int64_t{6});
    node.setProperty("short", "The timestamp to load when timestamp reset is activated.");
    node.setProperty("read", "double");
    node.setProperty("unit", "s");
}

void ActiveInterface::describe(TreeNode& node) {
    node.setProperty("short", "Node providing the active interface of the device.");
    node.setProperty("read", "byte array");
}

void Properties::describe(TreeNode& node) {
    node.setProperty("nolist", false);
    node.setProperty("short", "Group of properties nodes.");
}

namespace PropertiesNodes {

void MinFreq::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{3});
    node.setProperty("short", "Minimum oscillator frequency of the device.");
    node.setProperty("unit", "Hz");
    node.setProperty("default", 0.0);
}

void MaxFreq::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{3});
    node.setProperty("short", "Maximum oscillator frequency of the device.");
    node.setProperty("unit", "Hz");
    // Must agree with the constant that createSystemEPs gives this node. The two are separate
    // literals, so change them together; the same holds for MinFreq and NegativeFreq.
    node.setProperty("default", 100000000.0);
}

void NegativeFreq::describe(TreeNode& node) {
    static const NodeOptionTable options{{"Negative frequencies not supported.", 0},
                                         {"Negative frequencies supported.", 1}};
    node.setProperty("short", "Device does support negative frequencies.");
    node.setProperty("unit", "Boolean");
    node.setProperty("default", std::int64_t{0});
    setOptions(node, options);
}

// No default is given here, unlike for the frequency limits; the value is kDeviceClockPeriod,
// bound to the node in createSystemEPs.
void TimeBase::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{8});
    node.setProperty("short", "Time base of the device.");
    node.setProperty("unit", "s");
    node.setProperty("read", "double");
}

void FreqResolution::describe(TreeNode& node) {
    node.setProperty("short", "Frequency resulution of the device.");
    node.setProperty("unit", "bits");
    node.setProperty("read", "integer");
}

void MinTimeConstant::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{8});
    node.setProperty("short", "Minimum filter time constant of the device.");
    node.setProperty("unit", "s");
    node.setProperty("read", "double");
}

void MaxTimeConstant::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{8});
    node.setProperty("short", "Maximum filter time constant of the device.");
    node.setProperty("unit", "s");
    node.setProperty("read", "double");
}

}  // namespace PropertiesNodes
}  // namespace trlab::NodeDefs::KT5::SystemNodes

namespace trlab {
namespace {

namespace Defs = NodeDefs::KT5::SystemNodes;

// The revision of the image this server embeds, logged when the group is built.
constexpr unsigned kBitstreamRevision = 38043;

// The count is held as eight little-endian bytes. A shorter shadow reads as 0, so nothing is read
// past its end.
std::uint64_t shadowCount(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// SyncEnable and SyncReset each follow one bit of a 32-bit word. For the word 2, bit 0 gives
// SyncEnable 0 and bit 1 gives SyncReset 1. Data shorter than four bytes is refused before it is
// read, which leaves the shadow as it was.
QXResult_enum updateSyncBit(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            const std::uint8_t* data, std::uint32_t length, unsigned bit) {
    if (length < 4) {
        return QX_ERROR_LENGTH;
    }
    return ShadowWordUpdate(device, node, (readLE<std::uint32_t>(data) >> bit) & 1u,
                            QX_REPLY_TO_SUBSCRIBERS);
}

// The fixed properties: a get and a set both answer the constant to the requester alone.
// The constant travels as an argument rather than a template argument: a double as a
// non-type template parameter is not accepted by every compiler we build with.
template <class T>
QXResult_enum constantAnswer(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB, T value) {
    // The type of the value picks the reply, so the literal given to createProperty matters: 0.0
    // is answered as a double, std::int64_t{0} as an integer. The branch is settled at compile
    // time for each type.
    if constexpr (std::is_floating_point_v<T>) {
        return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                      QX_REPLY_TO_REQUESTER, value);
    } else {
        return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                       QX_REPLY_TO_REQUESTER, value);
    }
}

// Creates an endpoint whose whole state is the value captured by its two handlers. Def chooses the
// node and its description; T follows from the value passed and decides the reply type.
template <class Def, class T>
void createProperty(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                    const std::shared_ptr<TreeNode>& parent, T value) {
    DeviceStateEPNodePtr node = DeviceStateCreateEP<Def>(device, group, parent, 0, 0, -1, 0, 0, -1);
    // The value is captured by copy, because the handler is called long after this function and
    // its parameter are gone.
    node->readData = [value](impl::DeviceCore& d, const DeviceStateEPNodePtr& n, std::uint16_t tagA,
                             std::uint16_t tagB) {
        return constantAnswer(d, n, tagA, tagB, value);
    };
    // Both numbers of the request are ignored, so setting MaxFreq to 5 is answered with
    // 100000000.0 and changes nothing.
    node->writeNumber = [value](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                std::uint16_t tagA, std::uint16_t tagB, double,
                                std::int64_t) { return constantAnswer(d, n, tagA, tagB, value); };
}

}  // namespace

// Builds the endpoints in a fixed sequence: clock and synchronization nodes first, then the two
// read-only ones, then the properties, and last the connect checks. A wrong range count is refused
// before anything is created, but a failing check returns its code with the endpoints already in
// place.
QXResult_enum createSystemEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    // Safe to index only because the count was just checked to be 1. All endpoints except the
    // properties are created with this one item.
    FeatureItem* item = items[0];

    DeviceStateEPNodePtr extClk =
        DeviceStateCreateEP<Defs::ExtClk>(device, group, root, 4, 4, item, 0, 0, -1);
    DeviceStateWireRegisterEP(*extClk, SystemExtClkUpdateData, SystemExtClkReadData,
                              SystemExtClkWriteData);
    // The shadow gets a defined value before the read is requested, so a client asking before the
    // device has answered gets 0, the internal clock.
    storeWord(*extClk, 0);
    DeviceStateRequestRead(device, extClk->epId);

    DeviceStateEPNodePtr syncEnable =
        DeviceStateCreateEP<Defs::SyncEnable>(device, group, root, 4, 4, item, 0, 20, -1);
    // SystemExtClkReadData does nothing specific to the clock, it answers the shadow word, so the
    // synchronization switches use it too. Only the update handler has to know which bit belongs
    // to the node.
    DeviceStateWireRegisterEP(*syncEnable, SystemSyncEnableUpdateData, SystemExtClkReadData,
                              SystemSyncEnableWriteData);

    DeviceStateEPNodePtr syncReset =
        DeviceStateCreateEP<Defs::SyncReset>(device, group, root, 4, 4, item, 0, 24, -1);
    // Shares its write handler with SyncEnable but needs its own update handler, which looks at
    // bit 1 instead of bit 0.
    DeviceStateWireRegisterEP(*syncReset, SystemSyncResetUpdateData, SystemExtClkReadData,
                              SystemSyncEnableWriteData);

    // Created with 8 where the switches have 4, in line with handlers that read and write the
    // count as eight bytes.
    DeviceStateEPNodePtr syncTime =
        DeviceStateCreateEP<Defs::SyncTime>(device, group, root, 8, 8, item, 0, 32, -1);
    DeviceStateWireRegisterEP(*syncTime, SystemSyncTimeUpdateData, SystemSyncTimeReadData,
                              SystemSyncTimeWriteData);

    DeviceStateEPNodePtr hwRevision =
        DeviceStateCreateEP<Defs::HWRevision>(device, group, root, 0, 0, item, 0, 0, -1);
    // Only a read handler is assigned here, as the value comes from the device state and not from
    // a shadow.
    hwRevision->readData = SystemHWRevisionReadData;

    DeviceStateEPNodePtr activeInterface =
        DeviceStateCreateEP<Defs::ActiveInterface>(device, group, root, 0, 0, item, 0, 0, -1);
    activeInterface->readData = SystemActiveInterfaceReadData;

    namespace Props = Defs::PropertiesNodes;
    // The parent node has to exist before the properties are created, since each is attached
    // beneath it.
    const std::shared_ptr<TreeNode> properties = addTreeNode<Defs::Properties>(root);
    createProperty<Props::MinFreq>(device, group, properties, 0.0);
    createProperty<Props::MaxFreq>(device, group, properties, 100000000.0);
    createProperty<Props::NegativeFreq>(device, group, properties, std::int64_t{0});
    createProperty<Props::MinTimeConstant>(device, group, properties, 7.831859283193598e-07);
    createProperty<Props::MaxTimeConstant>(device, group, properties, 582.8884184714285);
    createProperty<Props::TimeBase>(device, group, properties, kDeviceClockPeriod);
    createProperty<Props::FreqResolution>(device, group, properties, std::int64_t{48});

    // Runs after all endpoints exist. The revision is logged only if it succeeds, so that line in
    // the debug log also shows that the group was built completely.
    const QXResult_enum result = startConnectChecks(device);
    if (result != QX_SUCCESS) {
        return result;
    }
    deviceLog(logging::debug, "__BITSTREAM_REV=" + std::to_string(kBitstreamRevision));
    return QX_SUCCESS;
}

QXResult_enum SystemExtClkReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    return ShadowWordReadData(device, node, tagA, tagB);
}

// Reduces any number to a switch position: 5 is stored as 1, while 0 and -1 are stored as 0. The
// double form of the value is not used.
QXResult_enum SystemExtClkWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    return ShadowWordSet(device, node, tagA, tagB, integer > 0 ? 1u : 0u);
}

// Takes the whole 32-bit word as the value, unlike the synchronization switches, which pick out
// one bit through updateSyncBit.
QXResult_enum SystemExtClkUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    if (length < 4) {
        return QX_ERROR_LENGTH;
    }
    return ShadowWordUpdate(device, node, readLE<std::uint32_t>(data), QX_REPLY_TO_SUBSCRIBERS);
}

// Positive numbers are passed on rather than reduced to 1 as for the clock: 3 stays 3. Negative
// ones become 0, so the cast never turns -1 into 4294967295.
QXResult_enum SystemSyncEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                        std::int64_t integer) {
    return ShadowWordSet(device, node, tagA, tagB,
                         integer > 0 ? static_cast<std::uint32_t>(integer) : 0u);
}

QXResult_enum SystemSyncEnableUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         const std::uint8_t* data, std::uint32_t length) {
    return updateSyncBit(device, node, data, length, 0);
}

QXResult_enum SystemSyncResetUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        const std::uint8_t* data, std::uint32_t length) {
    return updateSyncBit(device, node, data, length, 1);
}

// Converts the count held in the shadow to seconds and asks the device for nothing. The result
// matches what was written only while kDeviceClockPeriod is the inverse of the 210000000.0 used in
// SystemSyncTimeWriteData.
QXResult_enum SystemSyncTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    const double seconds = static_cast<double>(shadowCount(*node)) * kDeviceClockPeriod;
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, seconds);
}

// Turns seconds into a count of clock periods, stores it, marks the node as changed and reports
// the time actually held. For example, 0.5 s becomes 105000000 periods.
QXResult_enum SystemSyncTimeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t /*integer*/) {
    // Negative times and NaN load 0; counts beyond the 64-bit register hold its largest value.
    std::uint64_t count = 0;
    if (value >= 0.0) {
        const double periods = value * 210000000.0;
        // The limit is 2 to the power of 64, which a double holds exactly. It has to be tested
        // before the cast, because converting a double beyond the integer's range is undefined.
        // The cast drops fractions: 1e-9 s is 0.21 periods and is stored as 0.
        count = periods >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(periods);
    }
    if (node->bytes.size() >= 8) {
        writeLE<std::uint64_t>(node->bytes.data(), count);
    }
    // Comes after the bytes are written, so whoever handles the mark finds the new count in the
    // shadow.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    // The reply is computed from the count and not from the request, so subscribers see the
    // rounding and the limits applied: a request for -1 s is reported as 0.
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS,
                                  static_cast<double>(count) * kDeviceClockPeriod);
}

QXResult_enum SystemSyncTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    // Both sides are checked, as eight bytes are read from the data and later written into the
    // shadow.
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    const std::uint64_t count = readLE<std::uint64_t>(data);
    // An unchanged count ends here, so repeated updates with the same time send nothing to
    // subscribers.
    if (count == shadowCount(*node)) {
        return QX_SUCCESS;
    }
    writeLE<std::uint64_t>(node->bytes.data(), count);
    // An update answers no request and has no tags to hand on, so fixed ones are sent.
    return ReturnParamValueDouble(device.outputFifo, 0, 0xFFFF, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS,
                                  static_cast<double>(count) * kDeviceClockPeriod);
}

// Answers from the revision already held in the device state, so that value has to be filled in
// before a client asks.
QXResult_enum SystemHWRevisionReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, device.deviceState->hwRevision);
}

QXResult_enum SystemActiveInterfaceReadData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%s", "USB");
    // snprintf returns the length the full text would need, or a negative number on failure.
    // Failure gives an empty reply, and a longer text would be cut to the 31 characters that fit
    // before the closing zero; "USB" gives 3.
    const std::uint32_t length = n < 0 ? 0u : std::min<std::uint32_t>(n, sizeof text - 1);
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB, epIdOf(node),
                                     QX_REPLY_TO_REQUESTER,
                                     reinterpret_cast<const std::uint8_t*>(text), length);
}

}  // namespace trlab
