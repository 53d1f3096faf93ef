// The impedance module's input ranges: the tables, the automatic steps driven by the
// converter extremes, the ranges that follow an expected impedance, and the scale that turns
// the current input's volts into amperes.
#include <algorithm>
#include <cmath>

#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "modules/impedance_param_access.h"
#include "modules/server_module_impedance.h"

namespace trlab {

using impedance::assignParam;
using impedance::recordAt;

namespace {
// Converter extremes (share of full scale) beyond which an input counts as overloaded.
constexpr double kOverloadShare = 0.98;
// This equals the double epsilon, so a repeated extreme leaves the stored value and the overload
// flag alone, while practically any real movement passes.
constexpr double kExtremeChange = 2.220446049250313e-16;
constexpr double kTAmpOffsetChange = 1e-7;
}  // namespace

// Both automatic steps start at the last table entry. The tables must not be empty, because size()
// - 1 would wrap around to a huge index, so that case throws first.
void ServerModuleImpedance::initRanges() {
    ranges_ = impedanceRangeTables(deviceInfo_.deviceTypeCode);
    if (ranges_.voltage.empty() || ranges_.current.empty()) {
        QX_THROW(QXException("Valid range table must never be empty!"));
    }
    voltageAuto_.index = ranges_.voltage.size() - 1;
    currentAuto_.index = ranges_.current.size() - 1;
    // Runs the handler for this channel's own mode, so an enabled channel takes up its ranges at
    // once. It has to come after the indexes are set, since mode 1 applies exactly those.
    onAutoInputRangeChanged(instanceIndex());
}

// Yields the range mode that the handlers below branch on: 0 takes the ranges as set by hand, 1
// steps them from the converter extremes, 2 derives them from the impedance range. A channel
// without a record counts as mode 0.
std::int64_t ServerModuleImpedance::ownAutoInputRange() const {
    const std::uint64_t channel = instanceIndex();
    if (channel >= channelAutoInputRanges_.size()) {
        return 0;
    }
    return static_cast<const SLocalParam<std::int64_t>&>(*channelAutoInputRanges_[channel]).value;
}

// Turns a signed input selector into an index only if it lies within signalInputCount. Callers get
// nullopt otherwise, and a null error text keeps the rejection silent.
std::optional<std::size_t> ServerModuleImpedance::selectedSigIn(std::int64_t select,
                                                                const char* error) const {
    if (select < 0 || static_cast<std::uint64_t>(select) >= deviceInfo_.signalInputCount) {
        if (error != nullptr) {
            QX_LOG(logging::error) << error;
        }
        return std::nullopt;
    }
    return static_cast<std::size_t>(select);
}

// The demodulator's converter select doubles as the index into sigInImp50_. Callers must handle
// null, which is returned for a select that is negative or past the end.
ModuleBool* ServerModuleImpedance::current50Ohm() {
    const std::int64_t adc = currentDemod_.adcSelect.value;
    if (adc < 0 || static_cast<std::uint64_t>(adc) >= sigInImp50_.size()) {
        return nullptr;
    }
    return &sigInImp50_[static_cast<std::size_t>(adc)];
}

// Derives the current scale from the two amplifier gains, without applying the inversion sign. On
// true the caller still has to negate the scale if the current is inverted. On false the previous
// scale stays as it was, sign included, and must not be negated again.
bool ServerModuleImpedance::applyTransimpedanceGains() {
    const auto scale =
        transimpedanceScale(static_cast<double>(tampVoltageGain_.value),
                            static_cast<double>(tampCurrentGain_.value), currentInput50Ohm());
    if (!scale) {
        // The amplifier has not reported both gains yet (or reported nonsense); a scale from
        // them would turn every result into infinity.
        QX_LOG(logging::warning) << "TA gain product is not positive, current scale kept at "
                                 << currentScale_;
        return false;
    }
    currentScale_ = scale->currentScale;
    transimpedanceGain_ = scale->transimpedanceGain;
    return true;
}

void ServerModuleImpedance::onTampGainChanged() {
    if (deviceInfo_.deviceTypeCode != 0 || !applyTransimpedanceGains()) {
        return;
    }
    if (isEnabled()) {
        QX_LOG(logging::status) << "TA change, new TA gain: " << transimpedanceGain_;
    }
    // Negating in place is correct only because applyTransimpedanceGains has just rewritten the
    // scale. Without that fresh value, each gain change would toggle the sign.
    if (currentInvert_.value) {
        currentScale_ = -currentScale_;
    }
    selectCalibTrace();
}

void ServerModuleImpedance::onTampAvailableChanged() {
    // An amplifier that appears runs its own power-on settings, and what the channel gave it
    // before it was known to be there was only echoed: an enabled channel hands it the
    // current range's settings again, whatever the mirrors say.
    if (tampAvailable_.value && isEnabled() && deviceInfo_.deviceTypeCode == 0 &&
        currentRangeIndex() < ranges_.current.size()) {
        const ImpedanceRange& entry = ranges_.current[currentRangeIndex()];
        tampCurrentGain_.setFromModule(static_cast<std::int64_t>(entry.taCurrentGain));
        tampVoltageGain_.setFromModule(static_cast<std::int64_t>(entry.taVoltageGain));
        tampOffset_.setFromModule(entry.taOffset);
        // The figure matches the longest settle time setCurrentRange can reach, with both gains
        // and the offset moving: 1.5 + 1.0 + 1.0 = 3.5.
        gate_.request(3.5);  // every amplifier setting may move
    }
    // Also runs when the amplifier is absent or the channel is disabled, so the scale is
    // recomputed from whatever gains are stored.
    onTampGainChanged();
}

// A disabled channel writes no range or amplifier settings and never looks at the index; only the
// scale and the calibration trace are refreshed. The return value is that of selectCalibTrace and
// does not tell whether the scale could be updated.
bool ServerModuleImpedance::setCurrentRange(std::uint64_t index) {
    const std::int32_t type = deviceInfo_.deviceTypeCode;
    if (isEnabled()) {
        // The at() lookup throws for an index past the table before any setting has been touched.
        assignParam(currentInputRange_, static_cast<double>(ranges_.current.at(index).inputRange));
    }
    // Goes false only when the amplifier gains give no usable scale. The kept scale then already
    // carries its sign, and negating it below would flip it wrongly.
    bool scaled = true;
    switch (type) {
        case 0: {
            if (isEnabled()) {
                const ImpedanceRange& entry = ranges_.current.at(index);
                // Every amplifier setting that moves adds to the time its output needs to settle.
                double settle = 0.5;
                // The current gain check must stay first, because it assigns the time while the
                // later two add to it. Nothing moving gives 0.5, the current gain alone 1.5, the
                // offset alone 0.5 + 1.0 = 1.5, and current gain plus offset 2.5.
                if (static_cast<float>(tampCurrentGain_.value) != entry.taCurrentGain) {
                    tampCurrentGain_.setFromModule(static_cast<std::int64_t>(entry.taCurrentGain));
                    settle = 1.5;
                }
                if (static_cast<float>(tampVoltageGain_.value) != entry.taVoltageGain) {
                    tampVoltageGain_.setFromModule(static_cast<std::int64_t>(entry.taVoltageGain));
                    settle += 1.0;
                }
                if (std::fabs(tampOffset_.value - entry.taOffset) > kTAmpOffsetChange) {
                    tampOffset_.setFromModule(entry.taOffset);
                    settle += 1.0;
                }
                gate_.request(settle);
            }
            scaled = applyTransimpedanceGains();
            break;
        }
        case 1:
            // Types 1 and 2 have a fixed scale that is assigned afresh on every call, so the
            // inversion below yields -0.02 here however often the range is set.
            currentScale_ = 0.02;
            break;
        case 2:
            currentScale_ = 1.0;
            break;
        default:
            QX_THROW(QXException("Unsupported device for range set."));
    }
    if (scaled && currentInvert_.value) {
        currentScale_ = -currentScale_;
    }
    return selectCalibTrace();
}

bool ServerModuleImpedance::setVoltageRange(std::uint64_t index) {
    if (isEnabled()) {
        if (deviceInfo_.deviceTypeCode == 0) {
            gate_.request(0.5);
        }
        assignParam(voltageInputRange_, static_cast<double>(ranges_.voltage.at(index).inputRange));
    }
    // The scale carries only the sign. It is assigned rather than negated, so repeated calls
    // cannot toggle it.
    voltageScale_ = voltageInvert_.value ? -1.0 : 1.0;
    return selectCalibTrace();
}

// Routes one converter extreme to the voltage or the current side and lets type 0 devices react
// with a range step. Kind 76 is stored as the minimum and any other kind as the maximum. If both
// demodulators select the same converter, only the voltage side receives the value.
void ServerModuleImpedance::onAdcExtreme(int kind, std::uint64_t adc, double value) {
    auto store = [&](ModuleDouble& min, ModuleDouble& max, bool& overload) {
        ModuleDouble& slot = kind == 76 ? min : max;
        // The overload flag is recomputed only when the stored extreme moves, and it looks at both
        // ends: a minimum of -0.99 with a maximum of 0.5 gives 0.99, which is above 0.98 and sets
        // it.
        if (std::fabs(slot.second - value) > kExtremeChange) {
            slot = {true, value};
            overload = std::max(std::fabs(min.second), std::fabs(max.second)) > kOverloadShare;
        }
    };
    const auto input = static_cast<std::int64_t>(adc);
    const std::int32_t type = deviceInfo_.deviceTypeCode;
    if (input == voltageDemod_.adcSelect.value) {
        store(voltageAdcMin_, voltageAdcMax_, voltageOverload_);
        // The check runs even if the extreme was unchanged, so a steady signal still gives
        // autoRangeStep a fresh look at the clock.
        if (type == 0) {
            checkVoltageRange();
        }
    } else if (input + (type == 2 ? 1 : 0) == currentDemod_.adcSelect.value) {
        store(currentAdcMin_, currentAdcMax_, currentOverload_);
        if (type == 0) {
            checkCurrentRange();
        }
    }
}

// Acts only for an enabled channel in mode 1. The larger magnitude of the two extremes decides, so
// a signal with an offset is judged by its worse side.
void ServerModuleImpedance::checkCurrentRange() {
    if (!isEnabled() || ownAutoInputRange() != 1) {
        return;
    }
    const double x = std::max(std::fabs(currentAdcMin_.second), std::fabs(currentAdcMax_.second));
    // The step works on currentAuto_, and the index found there afterwards is the one logged and
    // applied. With no clock set, the time passed is 0.
    const RangeStep step = autoRangeStep(currentAuto_, x, clock_ ? clock_() : 0,
                                         ranges_.current.size(), kCurrentOverRange);
    if (step == RangeStep::none) {
        return;
    }
    QX_LOG(logging::status) << (step == RangeStep::up ? "Over current " : "Under current ") << x
                            << "A. Range change needed. Found "
                            << ranges_.current[currentAuto_.index].range << "V.";
    setCurrentRange(currentAuto_.index);
}

// Mirrors checkCurrentRange with its own state and over-range factor, so voltage and current can
// step independently of each other.
void ServerModuleImpedance::checkVoltageRange() {
    if (!isEnabled() || ownAutoInputRange() != 1) {
        return;
    }
    const double x = std::max(std::fabs(voltageAdcMin_.second), std::fabs(voltageAdcMax_.second));
    const RangeStep step = autoRangeStep(voltageAuto_, x, clock_ ? clock_() : 0,
                                         ranges_.voltage.size(), kVoltageOverRange);
    if (step == RangeStep::none) {
        return;
    }
    QX_LOG(logging::status) << (step == RangeStep::up ? "Over voltage " : "Under voltage ") << x
                            << "V. Range change needed. Found "
                            << ranges_.voltage[voltageAuto_.index].range << "V.";
    setVoltageRange(voltageAuto_.index);
}

// Finds both ranges in two calls. The first opens them to the last entry, and the second picks
// entries from the extremes seen by then, so new extremes must arrive between the calls for the
// choice to mean anything. Returns true when ranges were applied and false when no search is
// pending.
bool ServerModuleImpedance::rangeSearchStep() {
    if (rangeSearchState_ == 1) {
        voltageAuto_.index = ranges_.voltage.size() - 1;
        currentAuto_.index = ranges_.current.size() - 1;
        setVoltageRange(voltageAuto_.index);
        setCurrentRange(currentAuto_.index);
        rangeSearchState_ = 2;
        return true;
    }
    if (rangeSearchState_ == 2) {
        // Picks the first entry that covers the need, which is the tightest one only if the table
        // ascends. For ranges 0.1, 1 and 10, a need of 0.3 gives index 1; a need of 20 finds
        // nothing, and the end position 3 is clamped to 2.
        auto first = [](const std::vector<ImpedanceRange>& table, double needed) {
            const auto it = std::find_if(table.begin(), table.end(), [&](const ImpedanceRange& r) {
                return static_cast<double>(r.range) >= needed;
            });
            // None large enough: the largest.
            return static_cast<std::uint64_t>(std::min<std::ptrdiff_t>(
                it - table.begin(), static_cast<std::ptrdiff_t>(table.size()) - 1));
        };
        const double v =
            std::max(std::fabs(voltageAdcMin_.second), std::fabs(voltageAdcMax_.second));
        const double c =
            std::max(std::fabs(currentAdcMin_.second), std::fabs(currentAdcMax_.second));
        voltageAuto_.index = first(ranges_.voltage, kVoltageOverRange * v);
        currentAuto_.index = first(ranges_.current, kCurrentOverRange * c);
        setVoltageRange(voltageAuto_.index);
        setCurrentRange(currentAuto_.index);
        // Ends the search; later calls do nothing until the state is set to 1 again. The chosen
        // indexes stay in the automatic state, where mode 1 continues from them.
        rangeSearchState_ = 0;
        return true;
    }
    return false;
}

// A change on another channel is only copied into this channel's record, and nothing is copied if
// either record is missing. A change on the own channel applies the mode.
void ServerModuleImpedance::onAutoInputRangeChanged(std::uint64_t channel) {
    const std::uint64_t own = instanceIndex();
    if (channel != own) {
        auto* from =
            recordAt<std::int64_t>(channelAutoInputRanges_, static_cast<std::int64_t>(channel));
        auto* to = recordAt<std::int64_t>(channelAutoInputRanges_, static_cast<std::int64_t>(own));
        if (from != nullptr && to != nullptr) {
            assignParam(*to, from->value);
        }
        return;
    }
    if (!isEnabled()) {
        return;
    }
    switch (ownAutoInputRange()) {
        case 0:
            // Entering mode 0 takes over the ranges in use, so manual control starts where the
            // previous mode left off instead of jumping to an old setting.
            assignParam(currentRange_, currentInputRange_.value);
            if (mode_.value == 0) {
                assignParam(voltageRange_, voltageInputRange_.value);
            }
            break;
        case 1:
            // The indexes survive a spell in another mode, so automatic ranging resumes from its
            // last position.
            setVoltageRange(voltageAuto_.index);
            setCurrentRange(currentAuto_.index);
            break;
        case 2:
            onImpedanceRangeChanged(own);
            break;
        default:
            QX_LOG(logging::error) << "Unsupported input range mode.";
            break;
    }
}

// Copies a change from another channel in the same way as onAutoInputRangeChanged. For the own
// channel it acts only in mode 2, which is also how that handler calls it.
void ServerModuleImpedance::onImpedanceRangeChanged(std::uint64_t channel) {
    const std::uint64_t own = instanceIndex();
    auto* mine = recordAt<std::int64_t>(channelImpedanceRanges_, static_cast<std::int64_t>(own));
    if (channel != own) {
        auto* from =
            recordAt<std::int64_t>(channelImpedanceRanges_, static_cast<std::int64_t>(channel));
        if (from != nullptr && mine != nullptr) {
            assignParam(*mine, from->value);
        }
        return;
    }
    if (!isEnabled() || ownAutoInputRange() != 2 || mine == nullptr) {
        return;
    }
    // The expected ranges depend on the output amplitude as well as the impedance range, so they
    // hold for the amplitude at the time of this call.
    const ExpectedImpedanceRanges r =
        impedanceRangeInputRanges(mine->value, sigOutAmplitude_.value);
    assignParam(currentInputRange_, r.current);
    if (mode_.value == 0) {
        assignParam(voltageInputRange_, r.voltage);
    }
}

// The manual setting reaches the input only in mode 0; in the other modes it is ignored so that it
// cannot fight the range they chose.
void ServerModuleImpedance::onCurrentRangeChanged() {
    if (isEnabled() && ownAutoInputRange() == 0) {
        assignParam(currentInputRange_, currentRange_.value);
    }
}

void ServerModuleImpedance::onVoltageRangeChanged() {
    if (isEnabled() && ownAutoInputRange() == 0 && mode_.value == 0) {
        assignParam(voltageInputRange_, voltageRange_.value);
    }
}

// Brings the module's ranges in line with those of the selected inputs. An invalid selector is
// logged and leaves its own side unchanged, while the other side is still updated.
void ServerModuleImpedance::updateInputRanges() {
    std::optional<double> current;
    if (deviceInfo_.currentInputCount > 0) {
        if (auto* r = recordAt<double>(currInRanges_, currentInputSelect_.value)) {
            current = r->value;
        } else {
            QX_LOG(logging::error) << "Impedance current input select exceeds number of currins.";
        }
    } else if (auto input =
                   selectedSigIn(currentInputSelect_.value,
                                 "Impedance current input select exceeds number of sigins.")) {
        // The selector check only guarantees an index below signalInputCount, so sigInRanges_ must
        // hold a record for each of those inputs.
        current = recordAt<double>(sigInRanges_, static_cast<std::int64_t>(*input))->value;
    }
    std::optional<double> voltage;
    if (auto input = selectedSigIn(voltageInputSelect_.value,
                                   "Impedance voltage input select exceeds number of sigins.")) {
        voltage = recordAt<double>(sigInRanges_, static_cast<std::int64_t>(*input))->value;
    }
    const bool paired = mode_.value == 0;
    if (current) {
        assignParam(currentInputRange_, *current);
    }
    if (voltage && paired) {
        assignParam(voltageInputRange_, *voltage);
    }
    // In mode 0 the manual settings follow the input too, so a range changed at the input itself
    // is not left disagreeing with them.
    if (isEnabled() && ownAutoInputRange() == 0) {
        if (current) {
            assignParam(currentRange_, *current);
        }
        if (voltage && paired) {
            assignParam(voltageRange_, *voltage);
        }
    }
}

void ServerModuleImpedance::onSiginRangeChanged(std::uint64_t input) {
    const auto n = static_cast<std::int64_t>(input);
    // Without separate current inputs the current is measured on a signal input as well, so either
    // selector can make this input relevant.
    if (n == voltageInputSelect_.value ||
        (deviceInfo_.currentInputCount == 0 && n == currentInputSelect_.value)) {
        updateInputRanges();
        selectCalibTrace();
    }
}

void ServerModuleImpedance::onCurrinRangeChanged(std::uint64_t input) {
    if (static_cast<std::int64_t>(input) == currentInputSelect_.value) {
        updateInputRanges();
        selectCalibTrace();
    }
}

}  // namespace trlab
