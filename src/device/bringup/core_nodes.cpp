/*
 * Builds the endpoints for device statistics, direct register access and the clock base, and holds
 * the handlers behind them. The create functions lock the tree, add nodes under the device node
 * and attach handlers to each endpoint; the handlers run later, when a client reads or writes or
 * when the device delivers data. Reads answer the requester from values held on the host, without
 * asking the device. Updates go out to subscribers, and the statistics also refresh the bytes
 * cached in their node, which later reads return. Register reads take two steps: the address is
 * stored first, then a length written to the request node queues the transfer.
 */
#include "device/bringup/core_nodes.h"

#include <cmath>
#include <memory>

#include "device/bringup/create_ep.h"
#include "device/hw_time_constant.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/device_clock.h"
#include "tree/dispatcher_tree.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

// Node definitions of the core nodes. Each definition names one node: naming, name base,
// order among its siblings, kind and the description it carries.
namespace trlab::NodeDefs::KT5 {

// The sibling order starts again at 1 inside each group, while the last number differs for each
// definition here: 18, then 60 to 79.
VERODOVE_NODE_DEFINITION(ClockBase, kPlain, "CLOCKBASE", 1, 18);

namespace Stats {
VERODOVE_NODE_DEFINITION(Root, kPlain, "STATS", 5, 60);
VERODOVE_NODE_DEFINITION(BytesSent, kPlain, "BYTESSENT", 1, 61);
VERODOVE_NODE_DEFINITION(BytesReceived, kPlain, "BYTESRECEIVED", 2, 62);
VERODOVE_NODE_DEFINITION(MeanPollCount, kPlain, "MEANPOLLCNT", 3, 63);
VERODOVE_NODE_DEFINITION(MeanMsgCount, kPlain, "MEANMSGCNT", 4, 64);
// The type is called PhysicalGroup because C++ does not let a class share its name with the
// namespace Physical in the same scope. ReadGroup and PropsGroup follow the same pattern.
VERODOVE_NODE_DEFINITION(PhysicalGroup, kPlain, "PHYSICAL", 5, 65);
namespace Physical {
// The node name starts with a digit, which a C++ identifier cannot, so type V12 stands for node
// 1V2 and likewise for the other supplies.
VERODOVE_NODE_DEFINITION(V12, kPlain, "1V2", 1, 66);
VERODOVE_NODE_DEFINITION(V18, kPlain, "1V8", 2, 67);
VERODOVE_NODE_DEFINITION(V25, kPlain, "2V5", 3, 68);
VERODOVE_NODE_DEFINITION(V33, kPlain, "3V3", 4, 69);
VERODOVE_NODE_DEFINITION(V50, kPlain, "5V0", 5, 70);
VERODOVE_NODE_DEFINITION(Temp, kPlain, "TEMP", 6, 71);
}  // namespace Physical
}  // namespace Stats

namespace Raw {
VERODOVE_NODE_DEFINITION(Root, kPlain, "RAW", 6, 72);
VERODOVE_NODE_DEFINITION(ReadGroup, kPlain, "READ", 1, 73);
namespace Read {
VERODOVE_NODE_DEFINITION(Address, kPlain, "ADDRESS", 1, 74);
VERODOVE_NODE_DEFINITION(Request, kPlain, "REQUEST", 2, 75);
VERODOVE_NODE_DEFINITION(Data, kPlain, "DATA", 3, 76);
}  // namespace Read
VERODOVE_NODE_DEFINITION(Write, kPlain, "WRITE", 2, 77);
VERODOVE_NODE_DEFINITION(PropsGroup, kPlain, "PROPERTIES", 3, 78);
namespace Props {
VERODOVE_NODE_DEFINITION(PropsTimeConstant, kPlain, "TIMECONSTANT", 1, 79);
}  // namespace Props
}  // namespace Raw

void ClockBase::describe(TreeNode& node) {
    node.setProperty("short", "Provides clockbase value for the device");
    node.setProperty("read", "integer");
}

void Stats::Root::describe(TreeNode& node) {
    node.setProperty("short", "Nodes providing statistical data about the device.");
}
void Stats::BytesSent::describe(TreeNode& node) {
    node.setProperty("short", "Total amount of bytes sent via USB.");
    node.setProperty("read", "integer");
    node.setProperty("unit", "Bytes");
}
void Stats::BytesReceived::describe(TreeNode& node) {
    node.setProperty("short", "Total amount of bytes received via USB.");
    node.setProperty("read", "integer");
    node.setProperty("unit", "Bytes");
}
void Stats::MeanPollCount::describe(TreeNode& node) {
    node.setProperty("short", "Average poll-count.");
    node.setProperty("read", "double");
    node.setProperty("unit", "Polls/Second");
}
void Stats::MeanMsgCount::describe(TreeNode& node) {
    node.setProperty("short", "Average message-count.");
    node.setProperty("read", "double");
    node.setProperty("unit", "Messages/Second");
}
void Stats::PhysicalGroup::describe(TreeNode& node) {
    node.setProperty("short", "Group of nodes providing some physical information on the device.");
}

namespace {
void describeSupply(TreeNode& node, const char* text) {
    node.setProperty("short", std::string(text));
    node.setProperty("read", "double");
    node.setProperty("unit", "Volts");
    node.setProperty("precision", std::int64_t{3});
}
// Sets what the nodes of the raw branch have in common; callers then add the access properties of
// their own node. PropsTimeConstant does not come through here and sets nolist itself.
void describeRaw(TreeNode& node, const char* text) {
    node.setProperty("nolist", true);
    node.setProperty("short", std::string(text));
}
}  // namespace

void Stats::Physical::V12::describe(TreeNode& node) {
    describeSupply(node, "Actual voltage of the 1.2 Volts supply.");
}
void Stats::Physical::V18::describe(TreeNode& node) {
    describeSupply(node, "Actual voltage of the 1.8 Volts supply.");
}
void Stats::Physical::V25::describe(TreeNode& node) {
    describeSupply(node, "Actual voltage of the 2.5 Volts supply.");
}
void Stats::Physical::V33::describe(TreeNode& node) {
    describeSupply(node, "Actual voltage of the 3.3 Volts supply.");
}
void Stats::Physical::V50::describe(TreeNode& node) {
    describeSupply(node, "Actual voltage of the 5.0 Volts supply.");
}
void Stats::Physical::Temp::describe(TreeNode& node) {
    node.setProperty("short", "Actual temperature.");
    node.setProperty("read", "double");
    node.setProperty("unit", "Degrees Celsius");
}

void Raw::Root::describe(TreeNode& node) {
    describeRaw(node, "infrastructure to access registers directly.");
}
void Raw::ReadGroup::describe(TreeNode& node) {
    describeRaw(node, "nodes to read registers.");
}
void Raw::Read::Address::describe(TreeNode& node) {
    describeRaw(node, "address to listen to.");
    node.setProperty("write", "integer");
    node.setProperty("read", "integer");
}
// Declares write access only, matching createRawEPs, which gives this endpoint a write handler and
// no read handler. The result of a request shows up on the Data node instead.
void Raw::Read::Request::describe(TreeNode& node) {
    describeRaw(node, "write a length into this node and the register will be read.");
    node.setProperty("write", "integer");
}
void Raw::Read::Data::describe(TreeNode& node) {
    describeRaw(node, "output of the data.");
    node.setProperty("stream", "byte array");
}
void Raw::Write::describe(TreeNode& node) {
    describeRaw(node, "node to write registers.");
    node.setProperty("write", "byte array");
}
void Raw::PropsGroup::describe(TreeNode& node) {
    describeRaw(node, "nodes to read registers.");
}
void Raw::Props::PropsTimeConstant::describe(TreeNode& node) {
    node.setProperty("nolist", true);
    node.setProperty("precision", std::int64_t{8});
    node.setProperty("short", "Time constant of the device used for testing.");
    node.setProperty("unit", "s");
    node.setProperty("read", "double");
}

}  // namespace trlab::NodeDefs::KT5

namespace trlab {
namespace {

namespace Defs = NodeDefs::KT5;

// Reads the value cached in the node's bytes, stored little-endian. A node with fewer than 8 bytes
// has no room for a double and yields 0.0 instead of a read past its end.
double shadowDouble(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<double>(node.bytes.data()) : 0.0;
}

// The core groups' endpoints have no register window: row -1, instance 0, offset 0, size 0.
template <class Def>
DeviceStateEPNodePtr createCoreEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                  const std::shared_ptr<TreeNode>& parent,
                                  std::uint32_t byteLength) {
    // The callers pass 8 bytes for nodes that cache a double and 0 for nodes whose value lives
    // elsewhere or is only passed on.
    return DeviceStateCreateEP<Def>(device, group, parent, byteLength, 0, -1, 0, 0, -1);
}

// Creates one statistics endpoint with room for a double and records its id under the given
// StatsValue. Each node needs an index of its own, since a second node with the same index would
// overwrite the id of the first. Reading works the same for all of them; only the update handler
// is chosen by the caller.
template <class Def>
DeviceStateEPNodePtr createStatsEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                   const std::shared_ptr<TreeNode>& parent, StatsValue index,
                                   const UpdateDataFunc& update) {
    DeviceStateEPNodePtr node = createCoreEP<Def>(device, group, parent, 8);
    device.deviceState->statsEPIds[index] = node->epId;
    node->updateData = update;
    node->readData = StatsReadData;
    return node;
}

}  // namespace

QXResult_enum createStatsEPs(impl::DeviceCore& device) {
    // The lock is held until the function returns, so the whole branch is added under one lock.
    DispatcherTreeLocker locker(device.deviceState->tree);
    const std::shared_ptr<TreeNode> deviceNode = locker.getTree()->node;
    DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<Defs::Stats::Root>(device, deviceNode);
    const std::shared_ptr<TreeNode>& stats = group->root;

    // The two byte totals get the handler that drops unchanged values; the other statistics below
    // are published on each update.
    createStatsEP<Defs::Stats::BytesSent>(device, group, stats, STATS_BYTES_SENT,
                                          StatsBytesUpdateData);
    createStatsEP<Defs::Stats::BytesReceived>(device, group, stats, STATS_BYTES_RECEIVED,
                                              StatsBytesUpdateData);
    // MEANMSGCNT is created before MEANPOLLCNT although its sibling order is 4 against 3. Each
    // call names its own StatsValue, so the sequence of calls does not decide which value reaches
    // which node.
    createStatsEP<Defs::Stats::MeanMsgCount>(device, group, stats, STATS_MEAN_MSG_COUNT,
                                             StatsUpdateData);
    createStatsEP<Defs::Stats::MeanPollCount>(device, group, stats, STATS_MEAN_POLL_COUNT,
                                              StatsUpdateData);
    // A plain tree node without an endpoint: it only gives the supplies and the temperature a
    // common parent. Their endpoints still belong to the STATS group.
    const std::shared_ptr<TreeNode> physical = addTreeNode<Defs::Stats::PhysicalGroup>(stats);
    createStatsEP<Defs::Stats::Physical::V12>(device, group, physical, STATS_V1V2, StatsUpdateData);
    createStatsEP<Defs::Stats::Physical::V18>(device, group, physical, STATS_V1V8, StatsUpdateData);
    createStatsEP<Defs::Stats::Physical::V25>(device, group, physical, STATS_V2V5, StatsUpdateData);
    createStatsEP<Defs::Stats::Physical::V33>(device, group, physical, STATS_V3V3, StatsUpdateData);
    createStatsEP<Defs::Stats::Physical::V50>(device, group, physical, STATS_V5V0, StatsUpdateData);
    createStatsEP<Defs::Stats::Physical::Temp>(device, group, physical, STATS_TEMP,
                                               StatsUpdateData);
    return QX_SUCCESS;
}

QXResult_enum createRawEPs(impl::DeviceCore& device) {
    DispatcherTreeLocker locker(device.deviceState->tree);
    const std::shared_ptr<TreeNode> deviceNode = locker.getTree()->node;
    DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<Defs::Raw::Root>(device, deviceNode);
    const std::shared_ptr<TreeNode>& raw = group->root;

    const std::shared_ptr<TreeNode> read = addTreeNode<Defs::Raw::ReadGroup>(raw);
    // No bytes are reserved, because the address is kept in the device state, where the request
    // handler also picks it up.
    DeviceStateEPNodePtr address = createCoreEP<Defs::Raw::Read::Address>(device, group, read, 0);
    address->readData = RawReadAddressReadData;
    address->writeNumber = RawReadAddressWriteData;
    DeviceStateEPNodePtr request = createCoreEP<Defs::Raw::Read::Request>(device, group, read, 0);
    request->writeNumber = RawReadRequestWriteData;
    DeviceStateEPNodePtr data = createCoreEP<Defs::Raw::Read::Data>(device, group, read, 0);
    data->updateData = RawReadDataUpdateData;
    // The id is kept in the device state so that this endpoint can be found when register data
    // comes in; it has an update handler only and cannot be read on demand.
    device.deviceState->rawDataEPId = data->epId;

    DeviceStateEPNodePtr write = createCoreEP<Defs::Raw::Write>(device, group, raw, 0);
    write->writeByteArray = RawWriteWriteData;

    const std::shared_ptr<TreeNode> props = addTreeNode<Defs::Raw::PropsGroup>(raw);
    // This endpoint needs its 8 bytes: the write handler stores the snapped time constant there
    // and DoubleReadData returns it.
    DeviceStateEPNodePtr tc =
        createCoreEP<Defs::Raw::Props::PropsTimeConstant>(device, group, props, 8);
    tc->readData = DoubleReadData;
    tc->writeNumber = RawPropsTimeConstantWriteData;
    return QX_SUCCESS;
}

QXResult_enum createClockBaseEPs(impl::DeviceCore& device) {
    DispatcherTreeLocker locker(device.deviceState->tree);
    const std::shared_ptr<TreeNode> deviceNode = locker.getTree()->node;
    // CLOCKBASE belongs to no group of the device: a throw-away record takes its EPId.
    DeviceStateNodeGroup scratch;
    // The record ends with this function, so nothing created here may hold on to its address.
    scratch.kind = 0;
    scratch.root = deviceNode;
    DeviceStateEPNodePtr clock = createCoreEP<Defs::ClockBase>(device, &scratch, deviceNode, 0);
    clock->readData = ClockBaseReadData;
    return QX_SUCCESS;
}

// Runs the three steps in order and stops at the first that fails, returning its result. Nodes
// added by earlier steps stay in the tree.
QXResult_enum createCoreEPs(impl::DeviceCore& device) {
    QXResult_enum result = createStatsEPs(device);
    if (result == QX_SUCCESS) {
        result = createRawEPs(device);
    }
    if (result == QX_SUCCESS) {
        result = createClockBaseEPs(device);
    }
    return result;
}

// Answers with the constant clock rate. The two tags are handed back unchanged, as in the other
// read handlers, so the reply can be matched to its request.
QXResult_enum ClockBaseReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, kDeviceClockHz);
}

// Publishes a byte total only when it differs from the cached one, so an idle link causes no
// traffic to subscribers. Both the incoming data and the cache must hold at least 8 bytes; further
// incoming bytes are ignored.
QXResult_enum StatsBytesUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    const double value = readLE<double>(data);
    const double cached = shadowDouble(*node);
    // True for equal values and also when either side is NaN, because both comparisons are then
    // false. With 4096 cached, another 4096 ends here while 4608 goes on to be published.
    if (!(value < cached || value > cached)) {
        return QX_SUCCESS;
    }
    // No client asked for this value, hence tag 0 and kNoRequester.
    const QXResult_enum result = ReturnParamValueDouble(
        device.outputFifo, 0, kNoRequester, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS, value);
    // The cache moves on only after the reply was accepted. After a failure the old value stays,
    // so the same total still counts as changed at the next update and is tried again.
    if (result == QX_SUCCESS) {
        writeLE<double>(node->bytes.data(), value);
    }
    return result;
}

// Unlike StatsBytesUpdateData, this publishes each value, even one equal to the last, so
// subscribers see a steady series of samples.
QXResult_enum StatsUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              const std::uint8_t* data, std::uint32_t length) {
    if (length < 8 || node->bytes.size() < 8) {
        return QX_ERROR_LENGTH;
    }
    const double value = readLE<double>(data);
    const QXResult_enum result = ReturnParamValueDouble(
        device.outputFifo, 0, kNoRequester, epIdOf(node), QX_REPLY_TO_SUBSCRIBERS, value);
    // After a failed reply the cache keeps its former value, so reads go on returning the last
    // value that was accepted for publishing.
    if (result == QX_SUCCESS) {
        writeLE<double>(node->bytes.data(), value);
    }
    return result;
}

QXResult_enum StatsReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, shadowDouble(*node));
}

// Takes the same path as StatsReadData, but serves TIMECONSTANT, whose cache is filled by a
// client's write and not by device updates.
QXResult_enum DoubleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, shadowDouble(*node));
}

QXResult_enum RawReadAddressReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, device.deviceState->rawReadAddress);
}

QXResult_enum RawReadAddressWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    // Only remembers the address for later requests; nothing is sent to the device here. It stays
    // in force until the next write, so several requests can read from the same address.
    device.deviceState->rawReadAddress = static_cast<std::uint32_t>(integer);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, integer);
}

// Starts a register read at the address stored last, so the address has to be written first. The
// reply only confirms that the request was queued; the data follows later through
// RawReadDataUpdateData.
QXResult_enum RawReadRequestWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                      std::int64_t integer) {
    // The conversion comes before the limit check, so a negative length is judged as a large one:
    // -1 becomes 4294967295.
    const std::uint32_t length = static_cast<std::uint32_t>(integer);
    // The answer arrives as one data block; a block beyond the read buffer would end the
    // device loop, so such a request never reaches the device.
    if (length > kRawReadMaxLength) {
        return QX_ERROR_LENGTH;
    }
    device.queueRequestData(device.deviceState->rawReadAddress, length);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, integer);
}

// Passes the received block straight on to subscribers and keeps no copy in the node. A client
// therefore has to subscribe before it sends the request, or it can miss the answer.
QXResult_enum RawReadDataUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    return ReturnParamValueByteArray(device.outputFifo, 0, kNoRequester, epIdOf(node),
                                     QX_REPLY_TO_SUBSCRIBERS, data, length);
}

// The byte array starts with a 4-byte little-endian address, followed by the payload. With 12
// bytes, the first 4 give the address and the other 8 are written as two words; 6 bytes are
// refused, as 2 is not a whole word.
QXResult_enum RawWriteWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, const std::uint8_t* bytes,
                                std::uint32_t length) {
    // The OUT stream carries whole 32-bit words after a complete address; anything else
    // would be cut short or shift every later packet.
    if (length < 4 || bytes == nullptr || (length - 4) % 4 != 0) {
        // The test for fewer than 4 bytes has to stay although the remainder is tested too: the
        // subtraction is unsigned, so a length of 0 would give 4294967292, which divides by 4 and
        // would pass.
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t address = readLE<std::uint32_t>(bytes);
    // Announces the address and payload size, and must be queued before the payload it describes.
    // An array of exactly 4 bytes announces a size of 0 and queues no data after it.
    device.queueWriteBegin(address, length - 4);
    if (length > 4) {
        device.queueWriteData(bytes + 4, length - 4);
    }
    // Unlike the other write handlers here, this answers the requester alone. The number reported
    // is the full array length including the address, so 12 for a payload of 8.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, length);
}

QXResult_enum RawPropsTimeConstantWriteData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB, double value,
                                            std::int64_t /*integer*/) {
    // Built on the first call and shared by all later ones.
    static const HwTimeConstant timeConstant = HwTimeConstant::deviceFamily1();
    // NaN has no nearest time constant; the conversion would answer an infinite one.
    if (std::isnan(value)) {
        return QX_ERROR_LENGTH;
    }
    // Converting to the register value and back gives the time constant the register can really
    // express. That value, not the requested one, is cached and reported, so clients see the
    // effective setting.
    const double snapped = timeConstant.registerToTc(timeConstant.tcToRegister(value));
    // The cache is set before the reply is sent and does not depend on its result, unlike in the
    // statistics handlers.
    if (node->bytes.size() >= 8) {
        writeLE<double>(node->bytes.data(), snapped);
    }
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, snapped);
}

}  // namespace trlab
