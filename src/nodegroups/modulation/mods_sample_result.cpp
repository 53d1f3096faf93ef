/*
 * Turns the samples of three demodulators into one AM or FM result. modsCollectDemodSample files
 * an incoming sample in its slot of the endpoint's shadow and sets that slot's flag; once the
 * three flags are set, modsCombineSamples computes the result, which goes to the shadow and the
 * stream, and the flags are cleared for the next triple. For FM, modsFmIndexOfRatio converts the
 * sideband ratio into an index. The mode row in the device state decides beforehand whether a
 * modulator takes part.
 */
#include "nodegroups/modulation/mods_sample_result.h"

#include <cmath>
#include <complex>
#include <cstring>

#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "foundations/buffer_fifo.h"
#include "foundations/logging.h"
#include "modules/handlers/mod_bessel_table.h"
#include "modules/handlers/mod_mode_encoding.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Both arrays are indexed by the demodulator's place in its triple, 0 being the carrier. The
// carrier's flag follows its slot, but the sidebands' flags come after both sideband slots, so a
// flag's offset cannot be derived from its slot's.
constexpr std::uint32_t kSlotOffsets[3] = {0, 72, 136};
constexpr std::uint32_t kFlagOffsets[3] = {64, 200, 204};

std::complex<double> xy(const QXDemodSample& s) {
    return {s.x, s.y};
}

// A row outside the table, negative ones included, gives mode 0, which the collector treats as
// nothing to compute.
int calcModeOfRow(int row) {
    return row >= 0 && static_cast<std::size_t>(row) < ModsModeTable.size()
               ? ModsModeTable[static_cast<std::size_t>(row)].calcMode
               : 0;
}

QXDemodSample slotSample(const DeviceStateEPNode& node, std::uint32_t q) {
    QXDemodSample s;
    std::memcpy(&s, node.bytes.data() + kSlotOffsets[q], sizeof s);
    return s;
}

}  // namespace

double modsFmIndexOfRatio(double k) {
    const ModsBesselTable& table = modsBesselTable();
    const auto& ratio = table.ratio;
    if (std::isnan(k)) {
        // A zero carrier gives no ratio; the carrier vanishes only at a deep modulation, so
        // this is the top of the table, not an index of 0.
        return table.indexGrid[kModsBesselEntries - 1];
    }
    // Halves the range down to the first entry whose ratio is not below k, or to the last entry if
    // there is none. This needs ratios that rise with the index.
    std::size_t lo = 0;
    std::size_t hi = kModsBesselEntries - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (k > ratio[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return table.indexGrid[0];
    }
    if (!(k < ratio[lo]) || !(k >= ratio[lo - 1])) {
        return table.indexGrid[kModsBesselEntries - 1];
    }
    // Inverts the straight line through two neighbouring entries. With ratios 0.10 and 0.12 at
    // indices 0.20 and 0.24 the slope is 0.5, and k = 0.11 gives (0.11 - (0.10 - 0.5 * 0.20)) /
    // 0.5 = 0.22.
    const double slope =
        (ratio[lo] - ratio[lo - 1]) / (table.indexGrid[lo] - table.indexGrid[lo - 1]);
    return (k - (ratio[lo - 1] - slope * table.indexGrid[lo - 1])) / slope;
}

bool modsCombineSamples(int calcMode, const QXDemodSample& carrier, const QXDemodSample& sideband0,
                        const QXDemodSample& sideband1, const QXDemodSample& latest,
                        QXDemodSample& result) {
    const std::complex<double> c = xy(carrier);
    const std::complex<double> s1 = xy(sideband0);
    const std::complex<double> s2 = xy(sideband1);
    // Dividing by the carrier removes its amplitude and phase. With C = 2 and S1 = S2 = 0.5 both
    // quotients are 0.25, so AM gives x = 0.5 and y = 1; with S2 = -0.5 the FM branch gets k =
    // 0.25.
    const std::complex<double> a = s1 / c;
    const std::complex<double> b = s2 / c;
    // AM and FM keep the first sideband above the carrier, each sample at the frequency its
    // demodulator runs at: the modulation frequency lies between the two.
    const double modulation = sideband0.frequency - carrier.frequency;
    if (calcMode == 2) {
        const double k = std::abs(0.5 * (a - std::conj(b)));
        result.x = modsFmIndexOfRatio(k) * modulation;
    } else if (calcMode == 1) {
        result.x = std::abs(a + std::conj(b));
    } else {
        return false;
    }
    result.y = std::abs(s1 + s2);
    result.timeStamp = latest.timeStamp;
    result.frequency = modulation;
    result.phase = sideband0.phase;
    result.dioBits = latest.dioBits;
    result.trigger = latest.trigger;
    result.auxIn0 = latest.auxIn0;
    result.auxIn1 = latest.auxIn1;
    return true;
}

QXResult_enum modsCollectDemodSample(impl::DeviceCore& device, std::uint32_t demod,
                                     const QXDemodSample& sample) {
    DeviceState& state = *device.deviceState;
    // Demodulator 7 belongs to modulator 2 and has q = 7 - 6 = 1, the first sideband.
    const std::uint32_t m = demod / 3;
    const std::uint32_t q = demod - 3 * m;
    // The range check comes first because it guards the two array reads after it.
    if (m >= kModModeRowSlots || calcModeOfRow(state.modModeRow[m]) == 0 ||
        state.modSampleEPId[m] < 0) {
        return QX_SUCCESS;
    }
    const DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, state.modSampleEPId[m]);
    if (!node || node->bytes.size() < kModsSampleShadowSize) {
        return QX_SUCCESS;
    }
    if (node->instance < 0 || static_cast<std::uint32_t>(node->instance) >= kModModeRowSlots) {
        return QX_WARNING_NOT_HANDLED;
    }
    const int calcMode = calcModeOfRow(state.modModeRow[node->instance]);
    if (calcMode == 0) {
        return QX_SUCCESS;
    }
    // A demodulator that delivers again before the triple is complete overwrites its own slot, so
    // the newest sample counts.
    std::memcpy(node->bytes.data() + kSlotOffsets[q], &sample, sizeof sample);
    writeLE<std::uint32_t>(node->bytes.data() + kFlagOffsets[q], 1);
    for (std::uint32_t flag : kFlagOffsets) {
        if (readLE<std::uint32_t>(node->bytes.data() + flag) == 0) {
            return QX_SUCCESS;
        }
    }
    if (!node->stream) {
        return QX_SUCCESS;
    }
    unsigned char* block = nullptr;
    // The flags are still set on this return, so the next sample of the triple tries again.
    if (!node->stream->beginWrite(&block, kDemodSampleSize)) {
        return QX_WARNING_NOT_HANDLED;
    }
    QXDemodSample result{};
    if (!modsCombineSamples(calcMode, slotSample(*node, 0), slotSample(*node, 1),
                            slotSample(*node, 2), sample, result)) {
        // Gives the reserved block back, as this path does not reach endWrite.
        node->stream->cancelWrite();
        QX_LOG(logging::error) << "Illegal MOD calculation mode.";
        return QX_WARNING_NOT_HANDLED;
    }
    for (std::uint32_t flag : kFlagOffsets) {
        writeLE<std::uint32_t>(node->bytes.data() + flag, 0);
    }
    // The result takes the carrier's slot at the start of the shadow, where ModsSampleReadData
    // looks for it.
    std::memcpy(node->bytes.data(), &result, sizeof result);
    std::memcpy(block, &result, sizeof result);
    // The block is committed before the dispatcher is woken, so that the result is there when it
    // looks.
    node->stream->endWrite();
    DispatcherWakeForStream();
    return QX_SUCCESS;
}

}  // namespace trlab
