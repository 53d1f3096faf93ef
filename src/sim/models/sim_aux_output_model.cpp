/*
 * Works out what an auxiliary output gives in three steps: the select word is decoded into a
 * signal source, the raw scale becomes volts per unit of that source, and signal, scale and offset
 * make the limited output voltage.
 */
#include "sim/models/sim_aux_output_model.h"

#include <algorithm>
#include <cmath>

namespace trlab {
namespace {

constexpr double kFullScale = 128.0 / 57.0;
constexpr double kMagnitudeScale = 1.164435345505209;
constexpr double kPllScale = 512.0 / 6.8817e11;

}  // namespace

// 0x80000003 gives PID 2, and 0x25 gives PLL 1. The demodulator number is filled in for every kind
// but matters only for kDemodulator.
SimAuxOutSelection SimDecodeAuxOutSelect(uint32_t word) {
    const uint32_t field = word & 0xFu;
    SimAuxOutSelection s;
    s.demod = (word >> 4) & 0xFu;
    if ((word >> 31) != 0) {
        s.kind = field == 0 ? SimAuxOutSelection::Kind::kManual : SimAuxOutSelection::Kind::kPid;
        s.signal = field == 0 ? 0 : field - 1;
    } else if (field <= 3) {
        s.kind = SimAuxOutSelection::Kind::kDemodulator;
        s.signal = field;
    } else {
        s.kind = SimAuxOutSelection::Kind::kPll;
        s.signal = field - 4;
    }
    return s;
}

double SimAuxOutScale(int32_t raw, const SimAuxOutSelection& selection, double inputRange) {
    const double units = raw / 128.0;
    switch (selection.kind) {
        case SimAuxOutSelection::Kind::kManual:
        case SimAuxOutSelection::Kind::kPid:
            return units;
        case SimAuxOutSelection::Kind::kPll:
            return raw * kPllScale;
        case SimAuxOutSelection::Kind::kDemodulator:
            break;
    }
    if (selection.signal == 3) {
        return units / 36.0;
    }
    // Written so that a NaN range gives 0 too, before the division below.
    if (!(inputRange > 0.0)) {
        return 0.0;
    }
    // Raw 128 at a 1 V range gives 10 x 57/128, about 4.45 V per volt.
    const double perVolt = units * 10.0 / (inputRange * kFullScale);
    return selection.signal == 2 ? perVolt * kMagnitudeScale : perVolt;
}

double SimAuxOutVolts(double signal, double scale, double offsetVolts) {
    const double product = signal * scale;
    // An infinite product also counts as 0, so the offset still comes through.
    const double v = (std::isfinite(product) ? product : 0.0) + offsetVolts;
    return std::clamp(v, -10.0, 10.0);
}

}  // namespace trlab
