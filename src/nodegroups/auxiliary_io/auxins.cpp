/*
 * Builds the nodes of each auxiliary input instance and handles their values. The averaging
 * register holds a power-of-two exponent, while clients see a number of samples, so reads, writes
 * and updates convert between the two. A sample update turns two raw channels into volts and
 * streams them as one record; at a limited rate it also copies them into the two VALUES nodes,
 * which it finds through links that createAuxInsEPs stored in the sample node's aux block.
 */
#include "nodegroups/auxiliary_io/auxins.h"

#include <cmath>
#include <vector>

#include "device/bringup/core_nodes.h"
#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "nodegroups/auxiliary_io/io_samples.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "nodegroups/node_table.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// The row names no range, so the node's eight bytes are filled only by publishAuxInValue and
// AuxInValueSetData.
constexpr NodeRow valueRow(const char* name, std::int32_t order, NodeKind_enum kind,
                           const char* shortText) {
    return {.level = 2, .name = name, .order = order, .kind = kind, .read = "double",
            .unit = "V", .precision = intValue(3), .from = doubleValue(-10.0),
            .to = doubleValue(10.0), .shortText = shortText, .endpoint = true, .bytes = 8};
}

// One instance, in creation order: its node, AVERAGING (register window n of range 0),
// SAMPLE (windows 2n and 2n+1 of range 1), and VALUES with its two unmapped value nodes.
enum AuxInRow : std::size_t {
    // These index the result of buildNodeRows, so they must keep the order of the rows in
    // kAuxInRows.
    kInstanceRow, kAveragingRow, kSampleRow, kValuesRow, kValue0Row, kValue1Row,
};
// The 12 bytes of a SAMPLE window are a 64-bit timestamp and two 16-bit channel values, as
// AuxInSampleUpdateData reads them.
constexpr NodeRow kAuxInRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 298,
     .shortText = "Node for an aux in."},
    {.level = 1, .name = "AVERAGING", .order = 1, .kind = 299, .setting = true,
     .read = "integer", .write = "integer", .defaultValue = intValue(256), .from = intValue(1),
     .to = intValue(32768), .shortText = "Averaging of the samples.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 0, .size = 4},
    {.level = 1, .name = "SAMPLE", .order = 2, .kind = 300, .read = "AUXINS sample",
     .stream = "AUXINS sample", .shortText = "Auxiliary input samples.", .endpoint = true,
     .bytes = kAuxInSampleSize, .range = 1, .offset = 0, .size = 12, .instancesPerUnit = 2},
    {.level = 1, .name = "VALUES", .order = 3, .kind = 301,
     .shortText = "Nodes of a auxins values."},
    valueRow("0", 1, 302, "Input 0 value."),
    valueRow("1", 2, 303, "Input 1 value."),
};

// 2^15 = 32768, the upper limit of the AVERAGING row.
constexpr std::uint32_t kMaxExponent = 15;

// When the instance's VALUES nodes may follow its samples next (unset: at the next sample).
class AuxInValuesDeadline : public NodeCustomizationBase {
  public:
    OptionalDeviceTime due;
};

// The double last stored in the node, or 0.0 when its bytes are too few to hold one.
double shadowDouble(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 8 ? readLE<double>(node.bytes.data()) : 0.0;
}

// The channel number is also the slot of the link in the sample node's aux block. A value equal to
// the stored one is not announced, so a steady input causes no traffic to subscribers.
QXResult_enum publishAuxInValue(impl::DeviceCore& device, const DeviceStateEPNodePtr& sample,
                                std::uint32_t channel, double volts) {
    const DeviceStateEPNodePtr value = auxLinkNode(device, *sample, channel);
    if (!value || value->bytes.size() < 8 || !(volts != shadowDouble(*value))) {
        return QX_SUCCESS;
    }
    writeLE<double>(value->bytes.data(), volts);
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester, epIdOf(value),
                                  QX_REPLY_TO_SUBSCRIBERS, volts);
}

}  // namespace

// Rounds down to a power of two: 1000 has a base-2 logarithm of about 9.97, giving 9, which stands
// for 512 samples. Counts of 1 or less give 0, which also keeps zero and negative numbers away
// from the logarithm.
std::uint32_t auxInAveragingExponent(std::int64_t samples) {
    if (samples <= 1) {
        return 0;
    }
    const double e = std::log(static_cast<double>(samples)) / std::log(2.0);
    const auto exponent = static_cast<std::uint32_t>(static_cast<std::int64_t>(e));
    return exponent > kMaxExponent ? kMaxExponent : exponent;
}

// The cap bounds the shift, so a register word above 15 reads as 32768 samples.
std::int64_t auxInAveragingSamples(std::uint32_t exponent) {
    return std::int64_t{1} << (exponent > kMaxExponent ? kMaxExponent : exponent);
}

// One count is about 0.305 mV: 32767 gives about 9.9998 V and -32768 about -10.0002 V.
double auxInVolts(std::int16_t raw) {
    return (static_cast<double>(raw) * 20.0) * 1.5259021896696422e-05;
}

QXResult_enum createAuxInsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    // Each instance needs one averaging window and two sample windows. The range count is tested
    // first because items[1] may be read only when there are two ranges; on a mismatch nothing has
    // been changed yet.
    if (rangeCount != 2 || items[1]->count != 2 * items[0]->count) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t count = items[0]->count;
    device.deviceState->auxInCount = count;
    device.deviceState->auxInVersion = version;
    // 65536 would be exponent 16, which the cap turns into 15. Each averaging node starts with
    // this word, and a read of its register is then requested.
    const std::uint32_t initialExponent = auxInAveragingExponent(65536);

    for (std::uint32_t n = 0; n < count; ++n) {
        const int i = static_cast<int>(n);
        const std::vector<BuiltNodeRow> built =
            buildNodeRows(device, group, root, kAuxInRows, items.get(), rangeCount, i);

        DeviceStateEPNodePtr averaging = built[kAveragingRow].ep;
        DeviceStateWireRegisterEP(*averaging, AuxInAveragingUpdateData, AuxInAveragingReadData,
                                  AuxInAveragingWriteData);
        storeWord(*averaging, initialExponent);
        DeviceStateRequestRead(device, averaging->epId);

        DeviceStateEPNodePtr sample = built[kSampleRow].ep;
        // Adds the second window to the same node: instance 3 uses windows 6 and 7. A failure ends
        // the creation at once and leaves the nodes built so far.
        const QXResult_enum second = DeviceStateEPNodeAddSubfeature(device, sample, 2 * i + 1, 0);
        if (second != QX_SUCCESS) {
            return second;
        }
        DeviceStateEPNodeBuffer(device, sample, QX_VALUE_TYPE_AUXIN_SAMPLE);
        sample->updateData = AuxInSampleUpdateData;
        sample->readData = AuxInSampleReadData;
        // AuxInSampleUpdateData looks for this object; without it samples are still streamed, but
        // the VALUES nodes are never updated.
        sample->customization = std::make_shared<AuxInValuesDeadline>();

        const DeviceStateEPNodePtr& value0 = built[kValue0Row].ep;
        const DeviceStateEPNodePtr& value1 = built[kValue1Row].ep;
        for (const DeviceStateEPNodePtr& value : {value0, value1}) {
            value->readData = DoubleReadData;
            value->setNumber = AuxInValueSetData;
        }
        // Slot 0 must link input 0 and slot 1 input 1, since publishAuxInValue uses the channel
        // number as the slot.
        std::uint8_t links[8];
        writeLE<std::uint32_t>(links, epIdOf(value0));
        writeLE<std::uint32_t>(links + 4, epIdOf(value1));
        DeviceStateEPNodeSetAux(device, sample, sizeof links, links);
    }
    return QX_SUCCESS;
}

QXResult_enum AuxInAveragingReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB) {
    return readEncodedWord<auxInAveragingSamples>(device, node, tagA, tagB);
}

QXResult_enum AuxInAveragingWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer) {
    // Both conversions are needed because the register keeps only the exponent: of a requested
    // 1000 samples, 512 remain.
    return writeEncodedWord<auxInAveragingSamples, auxInAveragingExponent>(device, node, tagA, tagB,
                                                                           value, integer);
}

QXResult_enum AuxInAveragingUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length) {
    return updateEncodedWord<auxInAveragingSamples>(device, node, data, length);
}

QXResult_enum AuxInSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return readLatestSample<QXAuxInSample, ReturnParamValueAuxInSample>(device, node, tagA, tagB);
}

QXResult_enum AuxInSampleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    double volts0 = 0.0;
    double volts1 = 0.0;
    // The callback fills the stream record (timestamp, then two doubles) and hands the volts out
    // through the captured variables for the VALUES nodes below.
    const QXResult_enum streamed =
        streamSample<QXAuxInSample>(node, length, [&](std::uint8_t* record) {
            // The timestamp state belongs to the device and is shared by all instances.
            writeLE<std::uint64_t>(
                record, device.deviceState->auxInTimestamp.extend(readLE<std::uint64_t>(data)));
            volts0 = auxInVolts(readLE<std::int16_t>(data + 8));
            volts1 = auxInVolts(readLE<std::int16_t>(data + 10));
            writeLE<double>(record + 8, volts0);
            writeLE<double>(record + 16, volts1);
        });
    if (streamed != QX_SUCCESS) {
        return streamed;
    }

    // Each instance keeps its own deadline, so a busy instance never starves the others.
    auto* deadline = dynamic_cast<AuxInValuesDeadline*>(node->customization.get());
    const DeviceTime now = device.now();
    // An unset deadline publishes at the first sample. The next one counts from now and not from
    // the old deadline, so a pause in the samples is not followed by a burst of catch-up updates.
    if (deadline != nullptr && (!deadline->due || now > *deadline->due)) {
        publishAuxInValue(device, node, 0, volts0);
        publishAuxInValue(device, node, 1, volts1);
        deadline->due = now + kAuxInValuesInterval;
    }
    return QX_SUCCESS;
}

// Stores the value in the node alone and answers the requester; no register is written. The next
// published sample replaces it if it differs.
QXResult_enum AuxInValueSetData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double value,
                                std::int64_t /*integer*/) {
    if (node->bytes.size() >= 8) {
        writeLE<double>(node->bytes.data(), value);
    }
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, value);
}

}  // namespace trlab
