// The modulation result of a modulator m in AM or FM: demodulators 3m (carrier), 3m + 1 and
// 3m + 2 (the sidebands) each leave their latest sample in the 208-byte shadow of
// MODS/m/SAMPLE; when all three are there, one result goes into that endpoint's stream and
// the slots are emptied.
//
//   AM: x = |S1/C + conj(S2/C)| (the modulation index), y = |S1 + S2|.
//   FM: K = |(S1/C - conj(S2/C)) / 2| is J1(beta)/J0(beta); beta is read back from the
//       process-wide Bessel table and x = beta x the modulation frequency, y = |S1 + S2|.
// The frequency is the modulation frequency: the first sideband's (carrier + modulation, as
// its samples carry it in AM and FM) less the carrier's. The phase comes from the first
// sideband, the other fields from the sample that completed the triple.
//
// Shadow layout: carrier slot 0-63 (after a result, the result), u32 flag at 64, first
// sideband 72-135, second sideband 136-199, their flags at 200 and 204.
//
// Ownership: the slots live in the SAMPLE endpoint's shadow, the results in its stream.
// Lifetime: as long as the MODS group.
// Thread-safety: runs on the device's loop thread, which alone writes the stream (the
//   dispatcher thread reads it); the Bessel table is built before any device starts.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/sample_records.h"
#include "foundations/qx_result.h"

namespace trlab {

inline constexpr std::uint32_t kModsSampleShadowSize = 208;

// The modulation index beta whose Bessel ratio J1/J0 is `ratio`: 0 at or below the table's
// first entry, 2.4 at or above its last (and for NaN), linear between entries elsewhere.
double modsFmIndexOfRatio(double ratio);

// The result of a complete triple; calcMode 1 (AM) or 2 (FM). `latest` is the sample that
// completed it. False for another calculation mode.
bool modsCombineSamples(int calcMode, const QXDemodSample& carrier, const QXDemodSample& sideband0,
                        const QXDemodSample& sideband1, const QXDemodSample& latest,
                        QXDemodSample& result);

// Hands the new sample of demodulator `demod` to its modulator's result when the modulator's
// mode row computes one. 0 when nothing is due or a result was written; 0x4003 when the
// result could not be written (stream full, unknown calculation) - the slots then stay
// filled.
QXResult_enum modsCollectDemodSample(impl::DeviceCore& device, std::uint32_t demod,
                                     const QXDemodSample& sample);

}  // namespace trlab
