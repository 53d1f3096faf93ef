/*
 * Builds the SYSTEM nodes from a constant row table and supplies the callbacks that read, set and
 * update them. The clock and synchronisation settings keep a shadow of their register: a set
 * changes the shadow and a delivery from the device corrects it, with subscribers told in both
 * cases. The remaining nodes have no register and answer from the device state, a fixed text or a
 * constant bound to the node. The create function wires all callbacks by row position and starts
 * the connect checks once the nodes are ready.
 */
#include "nodegroups/system/system.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/device_clock.h"
#include "nodegroups/node_table.h"
#include "nodegroups/option_tables.h"
#include "nodegroups/system/system_checks.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Shared by SYNCENABLE and SYNCRESET, which both depend on the same cable.
constexpr char kTbeatDetail[] =
    "When synchronizing timestamps between devices make sure that an appropriate cable is "
    "connected between the Tbeat ports of the master and slave devices.";

// clang-format off
constexpr NodeOptionSpec kExtClkOptions[] = {{"Internal clock", 0}, {"External clock", 1}};
constexpr NodeOptionSpec kSyncEnableOptions[] = {{"Default", 0},
                                                 {"Timestamp synchronization enabled", 1}};
constexpr NodeOptionSpec kSyncResetOptions[] = {{"Default", 0}, {"Timestamp reset activated", 1}};
constexpr NodeOptionSpec kNegativeFreqOptions[] = {{"Negative frequencies not supported.", 0},
                                                   {"Negative frequencies supported.", 1}};

// Hook for the PROPERTIES row, adding a property that the row table has no field for.
void describeNoList(TreeNode& node) {
    node.setProperty("nolist", false);
}

// The rows in creation order (the order that hands out the EPIds); listing sorts by `order`.
enum SystemRow : std::size_t {
    // Used as indices into the built rows, so the order must match kSystemRows line for line.
    // Nothing checks this at compile time: a row inserted or moved in the table needs the same
    // change here.
    kExtClkRow, kSyncEnableRow, kSyncResetRow, kSyncTimeRow, kHWRevisionRow,
    kActiveInterfaceRow, kPropertiesRow, kMinFreqRow, kMaxFreqRow, kNegativeFreqRow,
    kMinTimeConstantRow, kMaxTimeConstantRow, kTimeBaseRow, kFreqResolutionRow,
};

// Rows with a `size` have a register window in range 0: EXTCLK at byte 0, SYNCENABLE at 20,
// SYNCRESET at 24 and SYNCTIME at 32 to 39. The others are answered by their callbacks alone.
// `order` and `kind` do not follow the position in the table: HWREVISION stands fifth, yet has
// order 2 and kind 21.
constexpr NodeRow kSystemRows[] = {
    {.level = 0, .name = "EXTCLK", .order = 1, .kind = 20, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kExtClkOptions>,
     .shortText = "Boolean value switching from internal to external clock.",
     .detailed = "When using external clock, make sure that a clock generator is connected to "
                 "the Clock In connector.",
     .endpoint = true, .bytes = 4, .range = 0, .offset = 0, .size = 4},
    {.level = 0, .name = "SYNCENABLE", .order = 3, .kind = 22, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSyncEnableOptions>,
     .shortText = "Boolean value enabling multi-device timestamp synchronization over Tbeat.",
     .detailed = kTbeatDetail, .endpoint = true, .bytes = 4, .range = 0, .offset = 20, .size = 4},
    {.level = 0, .name = "SYNCRESET", .order = 4, .kind = 23, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSyncResetOptions>,
     .shortText = "Boolean value activating timestamp reset over Tbeat.",
     .detailed = kTbeatDetail, .endpoint = true, .bytes = 4, .range = 0, .offset = 24, .size = 4},
    {.level = 0, .name = "SYNCTIME", .order = 5, .kind = 24, .read = "double", .unit = "s",
     .precision = intValue(6),
     .shortText = "The timestamp to load when timestamp reset is activated.", .endpoint = true,
     .bytes = 8, .range = 0, .offset = 32, .size = 8},
    {.level = 0, .name = "HWREVISION", .order = 2, .kind = 21, .read = "integer",
     .shortText = "The revision of the main-board.", .endpoint = true, .range = 0},
    {.level = 0, .name = "ACTIVEINTERFACE", .order = 6, .kind = 25, .read = "byte array",
     .shortText = "Node providing the active interface of the device.", .endpoint = true,
     .range = 0},
    {.level = 0, .name = "PROPERTIES", .order = 7, .kind = 26,
     .shortText = "Group of properties nodes.", .describeMore = &describeNoList},
    {.level = 1, .name = "MINFREQ", .order = 1, .kind = 27, .unit = "Hz",
     .precision = intValue(3), .defaultValue = doubleValue(0.0),
     .shortText = "Minimum oscillator frequency of the device.", .endpoint = true},
    {.level = 1, .name = "MAXFREQ", .order = 2, .kind = 28, .unit = "Hz",
     .precision = intValue(3), .defaultValue = doubleValue(100000000.0),
     .shortText = "Maximum oscillator frequency of the device.", .endpoint = true},
    {.level = 1, .name = "NEGATIVEFREQ", .order = 3, .kind = 29, .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kNegativeFreqOptions>,
     .shortText = "Device does support negative frequencies.", .endpoint = true},
    {.level = 1, .name = "MINTIMECONSTANT", .order = 6, .kind = 32, .read = "double",
     .unit = "s", .precision = intValue(8),
     .shortText = "Minimum filter time constant of the device.", .endpoint = true},
    {.level = 1, .name = "MAXTIMECONSTANT", .order = 7, .kind = 33, .read = "double",
     .unit = "s", .precision = intValue(8),
     .shortText = "Maximum filter time constant of the device.", .endpoint = true},
    {.level = 1, .name = "TIMEBASE", .order = 4, .kind = 30, .read = "double", .unit = "s",
     .precision = intValue(8), .shortText = "Time base of the device.", .endpoint = true},
    {.level = 1, .name = "FREQRESOLUTION", .order = 5, .kind = 31, .read = "integer",
     .unit = "bits", .shortText = "Frequency resulution of the device.", .endpoint = true},
};
// clang-format on

}  // namespace
}  // namespace trlab

namespace trlab {
namespace {

// The revision of the image this server embeds, logged when the group is built.
constexpr unsigned kBitstreamRevision = 38043;

// The stored SYNCTIME in clock periods, or 0 when the shadow is shorter than 8 bytes.
std::uint64_t shadowCount(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<std::uint64_t>(node.bytes.data()) : 0;
}

// Reduces a delivered word to one bit before it is stored and published, so the node shows 0 or 1.
// A word of 2 gives SYNCRESET (bit 1) the value 1 and SYNCENABLE (bit 0) the value 0.
QXResult_enum updateSyncBit(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            const std::uint8_t* data, std::uint32_t length, unsigned bit) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    return ShadowWordUpdate(device, node, (word >> bit) & 1u, QX_REPLY_TO_SUBSCRIBERS);
}

// The fixed properties: a get and a set both answer the constant to the requester alone.
// The constant travels as an argument rather than a template argument: a double as a
// non-type template parameter is not accepted by every compiler we build with.
template <class T>
QXResult_enum constantAnswer(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB, T value) {
    // The type of the constant decides the type of the reply at compile time: 0.0 is answered as a
    // double, std::int64_t{0} as an integer. Changing the literal at the call therefore changes
    // what clients receive.
    if constexpr (std::is_floating_point_v<T>) {
        return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                      QX_REPLY_TO_REQUESTER, value);
    } else {
        return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                       QX_REPLY_TO_REQUESTER, value);
    }
}

// Binds one constant to both callbacks of a node. The lambdas capture it by value, so it stays
// valid for as long as the node keeps them.
template <class T>
void answerConstant(const DeviceStateEPNodePtr& node, T value) {
    node->readData = [value](impl::DeviceCore& d, const DeviceStateEPNodePtr& n, std::uint16_t tagA,
                             std::uint16_t tagB) {
        return constantAnswer(d, n, tagA, tagB, value);
    };
    // A set is answered like a read: the number sent is ignored, nothing is stored, and the client
    // gets the constant back.
    node->writeNumber = [value](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                std::uint16_t tagA, std::uint16_t tagB, double,
                                std::int64_t) { return constantAnswer(d, n, tagA, tagB, value); };
}

}  // namespace

// Builds the rows, then wires the register nodes, the read-only nodes and the constants. A range
// count other than one is refused before anything is built, because the rows refer to range 0
// only.
QXResult_enum createSystemEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    const std::vector<BuiltNodeRow> built =
        buildNodeRows(device, group, root, kSystemRows, items.get(), rangeCount, 0);
    // Looks up the endpoint of a row. kPropertiesRow is a plain group and is not asked for here.
    auto ep = [&built](SystemRow row) { return built[row].ep; };

    DeviceStateEPNodePtr extClk = ep(kExtClkRow);
    DeviceStateWireRegisterEP(*extClk, SystemExtClkUpdateData, SystemExtClkReadData,
                              SystemExtClkWriteData);
    // The shadow starts at the internal clock (0) until the device's answer arrives. The read is
    // requested after the callbacks are set, so that the answer finds its handler.
    storeWord(*extClk, 0);
    DeviceStateRequestRead(device, extClk->epId);
    // SYNCENABLE and SYNCRESET share their read and write callbacks; only the update differs,
    // since each takes another bit of the delivered word. The read callback is EXTCLK's, which
    // does nothing specific to the clock.
    DeviceStateWireRegisterEP(*ep(kSyncEnableRow), SystemSyncEnableUpdateData, SystemExtClkReadData,
                              SystemSyncEnableWriteData);
    DeviceStateWireRegisterEP(*ep(kSyncResetRow), SystemSyncResetUpdateData, SystemExtClkReadData,
                              SystemSyncEnableWriteData);
    DeviceStateWireRegisterEP(*ep(kSyncTimeRow), SystemSyncTimeUpdateData, SystemSyncTimeReadData,
                              SystemSyncTimeWriteData);
    // These two nodes get a read callback only: their values come from the server's side and
    // cannot be set.
    ep(kHWRevisionRow)->readData = SystemHWRevisionReadData;
    ep(kActiveInterfaceRow)->readData = SystemActiveInterfaceReadData;

    // MINFREQ, MAXFREQ and NEGATIVEFREQ repeat the default values of their rows, so a change to
    // one of these has to be made in both places.
    answerConstant(ep(kMinFreqRow), 0.0);
    answerConstant(ep(kMaxFreqRow), 100000000.0);
    answerConstant(ep(kNegativeFreqRow), std::int64_t{0});
    answerConstant(ep(kMinTimeConstantRow), 7.831859283193598e-07);
    answerConstant(ep(kMaxTimeConstantRow), 582.8884184714285);
    answerConstant(ep(kTimeBaseRow), kDeviceClockPeriod);
    answerConstant(ep(kFreqResolutionRow), std::int64_t{48});

    // Started after the nodes are wired. A failure is returned to the caller, but the nodes built
    // above are not removed here.
    const QXResult_enum result = startConnectChecks(device);
    if (result != QX_SUCCESS) {
        return result;
    }
    deviceLog(logging::debug, "__BITSTREAM_REV=" + std::to_string(kBitstreamRevision));
    return QX_SUCCESS;
}

// Answers with the stored word, without asking the device. Serves EXTCLK, SYNCENABLE and SYNCRESET
// alike.
QXResult_enum SystemExtClkReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    return ShadowWordReadData(device, node, tagA, tagB);
}

// Folds the number to 0 or 1: 5 selects the external clock, while 0 and -1 select the internal
// one. Only the integer form of the value is used.
QXResult_enum SystemExtClkWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    return ShadowWordSet(device, node, tagA, tagB, integer > 0 ? 1u : 0u);
}

// Takes the delivered word whole, unlike the two synchronisation nodes, which pick out a single
// bit.
QXResult_enum SystemExtClkUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    return ShadowWordUpdate(device, node, word, QX_REPLY_TO_SUBSCRIBERS);
}

// Zero and negative numbers become 0. Positive ones are passed on as they are, cut to 32 bits, not
// folded to 1 as for EXTCLK: a set of 3 puts 3 in the shadow.
QXResult_enum SystemSyncEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                        std::int64_t integer) {
    return ShadowWordSet(device, node, tagA, tagB,
                         integer > 0 ? static_cast<std::uint32_t>(integer) : 0u);
}

// Bit 0 of the delivered word is the enable state.
QXResult_enum SystemSyncEnableUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         const std::uint8_t* data, std::uint32_t length) {
    return updateSyncBit(device, node, data, length, 0);
}

// Bit 1 of the delivered word is the reset state; bit 0 is ignored here.
QXResult_enum SystemSyncResetUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        const std::uint8_t* data, std::uint32_t length) {
    return updateSyncBit(device, node, data, length, 1);
}

// The shadow holds clock periods, the client gets seconds. Counts above 2^53 lose their lowest
// digits in the conversion to double.
QXResult_enum SystemSyncTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    const double seconds = static_cast<double>(shadowCount(*node)) * kDeviceClockPeriod;
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, seconds);
}

// Converts seconds to whole clock periods, stores them and marks the node for sending. The reply
// is computed back from the stored count, so clients see the time that will really be loaded: a
// request worth 10.7 periods is confirmed as 10 periods.
QXResult_enum SystemSyncTimeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t /*integer*/) {
    // Negative times and NaN load 0; counts beyond the 64-bit register hold its largest value.
    std::uint64_t count = 0;
    // Written as "at least 0" so that NaN, which fails every comparison, takes the same path as a
    // negative time and leaves the count at 0.
    if (value >= 0.0) {
        const double periods = value * kDeviceClockHz;
        // The limit is 2^64, the first value that no longer fits. It is tested before the cast
        // because converting a double outside the target's range is undefined in C++; infinity
        // ends up at the largest count too.
        count = periods >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(periods);
    }
    if (node->bytes.size() >= 8) {
        writeLE<std::uint64_t>(node->bytes.data(), count);
    }
    // Follows the store, so that what is sent is the new count and not the previous one.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS,
                                  static_cast<double>(count) * kDeviceClockPeriod);
}

// Takes a count delivered by the device and publishes it in seconds. Both the delivery and the
// shadow need 8 bytes, otherwise nothing is changed.
QXResult_enum SystemSyncTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    const std::uint64_t count = readLE<std::uint64_t>(data);
    // Whole counts are compared, so no rounding is involved. A delivery that repeats a count just
    // set by a client ends here, because the set already stored and published it.
    if (count == shadowCount(*node)) {
        return QX_SUCCESS;
    }
    writeLE<std::uint64_t>(node->bytes.data(), count);
    // Nobody requested this value, so it goes to the subscribers with tag 0 and no requester.
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS,
                                  static_cast<double>(count) * kDeviceClockPeriod);
}

// Reads the revision from the device state at the time of the request; the node keeps no copy that
// could become outdated.
QXResult_enum SystemHWRevisionReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, device.deviceState->hwRevision);
}

// Answers with the fixed text "USB" as a byte array.
QXResult_enum SystemActiveInterfaceReadData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%s", "USB");
    // snprintf returns the length without the terminator, or a negative number on failure. A
    // failure is sent as an empty array, and the length is capped at 31, the most text the buffer
    // can hold. "USB" gives 3, so the terminating zero is not sent.
    const std::uint32_t length = n < 0 ? 0u : std::min<std::uint32_t>(n, sizeof text - 1);
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB, epIdOf(node),
                                     QX_REPLY_TO_REQUESTER,
                                     reinterpret_cast<const std::uint8_t*>(text), length);
}

}  // namespace trlab
