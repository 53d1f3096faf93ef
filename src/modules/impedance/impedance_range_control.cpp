// The impedance module's input ranges: the tables, the automatic steps driven by the
// converter extremes, the ranges that follow an expected impedance, and the scale that turns
// the current input's volts into amperes.
#include <algorithm>
#include <cmath>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "modules/impedance/impedance_param_access.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_param_ids.h"

namespace trlab {

using impedance::assignParam;
using impedance::recordAt;

namespace {
// Relative difference below which two current ranges (A) are the same range.
constexpr double kRangeMatch = 1e-5;
constexpr double kTAmpOffsetChange = 1e-7;
}  // namespace

void ServerModuleImpedance::initRanges() {
    ranges_ = impedanceRangeTables(deviceInfo_.deviceTypeCode);
    if (ranges_.voltage.empty() || ranges_.current.empty()) {
        QX_THROW(QXException("Valid range table must never be empty!"));
    }
    voltageAuto_.index = ranges_.voltage.size() - 1;
    currentAuto_.index = ranges_.current.size() - 1;
    applyVoltageInvert();
    applyCurrentInvert();
    onAutoInputRangeChanged(instanceIndex());
}

void ServerModuleImpedance::applyVoltageInvert() {
    voltageScale_ = voltageInvert_.value ? -1.0 : 1.0;
}

void ServerModuleImpedance::applyCurrentInvert() {
    currentScale_ = currentInvert_.value ? -std::fabs(currentScale_) : std::fabs(currentScale_);
}

std::int64_t ServerModuleImpedance::ownAutoInputRange() const {
    const std::uint64_t channel = instanceIndex();
    if (channel >= channelAutoInputRanges_.size()) {
        return 0;
    }
    return static_cast<const SLocalParam<std::int64_t>&>(*channelAutoInputRanges_[channel]).value;
}

std::optional<std::size_t> ServerModuleImpedance::selectedSigIn(std::int64_t select,
                                                                const char* error) const {
    if (select < 0 || static_cast<std::uint64_t>(select) >= deviceInfo_.signalInputCount) {
        if (error != nullptr) {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << error;
        }
        return std::nullopt;
    }
    return static_cast<std::size_t>(select);
}

ModuleBool* ServerModuleImpedance::current50Ohm() {
    const std::int64_t adc = currentDemod_.adcSelect.value;
    if (adc < 0 || static_cast<std::uint64_t>(adc) >= sigInImp50_.size()) {
        return nullptr;
    }
    return &sigInImp50_[static_cast<std::size_t>(adc)];
}

bool ServerModuleImpedance::applyTransimpedanceGains() {
    double voltageGain = static_cast<double>(tampVoltageGain_.value);
    double currentGain = static_cast<double>(tampCurrentGain_.value);
    if (deviceInfo_.deviceTypeCode == 0 && !tampAvailable_.value && !ranges_.current.empty()) {
        // No amplifier on the port: the gains the channel gives it reach nothing, and the
        // current path keeps the gain of the largest range, the one the channel starts from.
        voltageGain = ranges_.current.back().taVoltageGain;
        currentGain = ranges_.current.back().taCurrentGain;
    }
    const auto scale = transimpedanceScale(voltageGain, currentGain, currentInput50Ohm());
    if (!scale) {
        // The amplifier has not reported both gains yet (or reported nonsense); a scale from
        // them would turn every result into infinity.
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "TA gain product is not positive, current scale kept at " << currentScale_;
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
        QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged)
            << "TA change, new TA gain: " << transimpedanceGain_;
    }
    applyCurrentInvert();
    reportInputRanges();
    selectCalibTrace();
}

void ServerModuleImpedance::onTampAvailableChanged() {
    // An amplifier that appears runs its own power-on settings, and what the channel gave it
    // before it was known to be there was only echoed: an enabled channel hands it the
    // current range's settings again, whatever the mirrors say. Outside the automatic mode
    // the range in use stays what it was in amperes: the entry that holds it with an
    // amplifier, input range included.
    if (tampAvailable_.value && isEnabled() && deviceInfo_.deviceTypeCode == 0 &&
        !ranges_.current.empty()) {
        const std::uint64_t index = ownAutoInputRange() == 1
                                        ? currentAuto_.index
                                        : currentEntryHolding(currentRange_.value);
        const ImpedanceRange& entry = ranges_.current.at(index);
        tampCurrentGain_.setFromModule(static_cast<std::int64_t>(entry.taCurrentGain));
        tampVoltageGain_.setFromModule(static_cast<std::int64_t>(entry.taVoltageGain));
        tampOffset_.setFromModule(entry.taOffset);
        assignParam(currentInputRange_, static_cast<double>(entry.inputRange));
        gate_.request(3.5);  // every amplifier setting may move
    }
    onTampGainChanged();
}

bool ServerModuleImpedance::setCurrentRange(std::uint64_t index) {
    const std::int32_t type = deviceInfo_.deviceTypeCode;
    if (isEnabled()) {
        assignParam(currentInputRange_, static_cast<double>(ranges_.current.at(index).inputRange));
    }
    switch (type) {
        case 0: {
            if (isEnabled()) {
                const ImpedanceRange& entry = ranges_.current.at(index);
                // Every amplifier setting that moves adds to the time its output needs to settle.
                double settle = 0.5;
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
            applyTransimpedanceGains();
            break;
        }
        case 1:
            currentScale_ = 0.02;
            break;
        case 2:
            currentScale_ = 1.0;
            break;
        default:
            QX_THROW(QXException("Unsupported device for range set."));
    }
    applyCurrentInvert();
    reportInputRanges();
    return selectCalibTrace();
}

bool ServerModuleImpedance::setVoltageRange(std::uint64_t index) {
    if (isEnabled()) {
        if (deviceInfo_.deviceTypeCode == 0) {
            gate_.request(0.5);
        }
        assignParam(voltageInputRange_, static_cast<double>(ranges_.voltage.at(index).inputRange));
    }
    applyVoltageInvert();
    reportInputRanges();
    return selectCalibTrace();
}

const ConverterExtremes* ServerModuleImpedance::converterExtremes(std::int64_t adc) const {
    if (adc < 0 || static_cast<std::uint64_t>(adc) >= converterExtremes_.size()) {
        return nullptr;
    }
    return &converterExtremes_[static_cast<std::size_t>(adc)];
}

const ConverterExtremes* ServerModuleImpedance::voltageExtremes() const {
    return converterExtremes(voltageDemod_.adcSelect.value);
}

const ConverterExtremes* ServerModuleImpedance::currentExtremes() const {
    if (deviceInfo_.deviceTypeCode == 2) {
        return &currentInputExtremes_;
    }
    return converterExtremes(currentDemod_.adcSelect.value);
}

double ServerModuleImpedance::largerExtreme(const ConverterExtremes* extremes) {
    return extremes != nullptr ? extremes->larger() : 0.0;
}

std::uint32_t ServerModuleImpedance::reportedOverloads() const {
    const ConverterExtremes* voltage = voltageExtremes();
    const ConverterExtremes* current = currentExtremes();
    std::uint32_t overloads = 0;
    // Only the paired measurement reads a voltage.
    if (mode_.value != 1 && voltage != nullptr && voltage->overloaded()) {
        overloads |= ImpedanceFlag::voltageOverload;
    }
    if (current != nullptr && current->overloaded()) {
        overloads |= ImpedanceFlag::currentOverload;
    }
    return overloads;
}

void ServerModuleImpedance::onAdcExtreme(int paramId, std::uint64_t adc, double value) {
    // Kept per converter, whichever input reads it now: a quantity that reads the converter
    // later (the channel enabled, an input selected anew) takes its extremes as they stand,
    // although STATUS reports them only when they change.
    if (adc >= converterExtremes_.size()) {
        return;
    }
    converterExtremes_[adc].store(paramId == kModuleAdcMin, value);
    const std::int32_t type = deviceInfo_.deviceTypeCode;
    if (type == 2 && adc + 1 == static_cast<std::uint64_t>(currentDemod_.adcSelect.value)) {
        currentInputExtremes_.store(paramId == kModuleAdcMin, value);
    }
    if (type != 0) {
        return;
    }
    // Both inputs may read the one converter: each range follows it.
    const ConverterExtremes* extremes = &converterExtremes_[adc];
    if (voltageExtremes() == extremes) {
        checkVoltageRange();
    }
    if (currentExtremes() == extremes) {
        checkCurrentRange();
    }
}

void ServerModuleImpedance::checkCurrentRange() {
    if (!isEnabled() || ownAutoInputRange() != 1) {
        return;
    }
    const double x = largerExtreme(currentExtremes());
    const RangeStep step = autoRangeStep(currentAuto_, x, clock_ ? clock_() : 0,
                                         ranges_.current.size(), kCurrentOverRange);
    if (step == RangeStep::none) {
        return;
    }
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged)
        << (step == RangeStep::up ? "Over current " : "Under current ") << x
        << "A. Range change needed. Found " << ranges_.current[currentAuto_.index].range << "V.";
    setCurrentRange(currentAuto_.index);
}

void ServerModuleImpedance::checkVoltageRange() {
    if (!isEnabled() || ownAutoInputRange() != 1) {
        return;
    }
    const double x = largerExtreme(voltageExtremes());
    const RangeStep step = autoRangeStep(voltageAuto_, x, clock_ ? clock_() : 0,
                                         ranges_.voltage.size(), kVoltageOverRange);
    if (step == RangeStep::none) {
        return;
    }
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged)
        << (step == RangeStep::up ? "Over voltage " : "Under voltage ") << x
        << "V. Range change needed. Found " << ranges_.voltage[voltageAuto_.index].range << "V.";
    setVoltageRange(voltageAuto_.index);
}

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
        auto first = [](const std::vector<ImpedanceRange>& table, double needed) {
            const auto it = std::find_if(table.begin(), table.end(), [&](const ImpedanceRange& r) {
                return static_cast<double>(r.range) >= needed;
            });
            // None large enough: the largest.
            return static_cast<std::uint64_t>(std::min<std::ptrdiff_t>(
                it - table.begin(), static_cast<std::ptrdiff_t>(table.size()) - 1));
        };
        const double v = largerExtreme(voltageExtremes());
        const double c = largerExtreme(currentExtremes());
        voltageAuto_.index = first(ranges_.voltage, kVoltageOverRange * v);
        currentAuto_.index = first(ranges_.current, kCurrentOverRange * c);
        setVoltageRange(voltageAuto_.index);
        setCurrentRange(currentAuto_.index);
        rangeSearchState_ = 0;
        return true;
    }
    return false;
}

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
            // Manual from here on, starting from the ranges in use.
            reportInputRanges();
            break;
        case 1:
            setVoltageRange(voltageAuto_.index);
            setCurrentRange(currentAuto_.index);
            break;
        case 2:
            onImpedanceRangeChanged(own);
            break;
        default:
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << "Unsupported input range mode.";
            break;
    }
}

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
    // The current (A) and voltage (V) the expected impedance gives with this drive (in volts:
    // amplitude and offset are fractions of the output's range; at FREQ 0 the offset drives)
    // pick the entries of the range tables that hold them, as the automatic mode's ranges: an
    // entry sets the input range with the amplifier's gains and the scale that go with it.
    const ExpectedImpedanceRanges r =
        impedanceRangeInputRanges(mine->value, drive().peakVolts(freq_.value));
    if (mode_.value == 0) {
        applyVoltageRangeFor(r.voltage);
    }
    applyCurrentRangeFor(r.current);
}

ImpedanceDrive ServerModuleImpedance::drive() const {
    return ImpedanceDrive{sigOutAmplitude_.value, sigOutOffset_.value, sigOutRange_.value};
}

double ServerModuleImpedance::presentCurrentRange() const {
    return currentInputRange_.value * std::fabs(currentScale_);
}

double ServerModuleImpedance::currentEntryRange(const ImpedanceRange& entry) const {
    if (deviceInfo_.deviceTypeCode == 0 && !tampAvailable_.value && !ranges_.current.empty()) {
        // Without an amplifier only the input range moves (see applyTransimpedanceGains).
        const ImpedanceRange& fixed = ranges_.current.back();
        return static_cast<double>(entry.inputRange) /
               (static_cast<double>(fixed.taCurrentGain) * fixed.taVoltageGain);
    }
    return entry.range;
}

std::uint64_t ServerModuleImpedance::currentEntryHolding(double amperes) const {
    std::optional<std::uint64_t> best;
    for (std::uint64_t n = 0; n < ranges_.current.size(); ++n) {
        const double range = currentEntryRange(ranges_.current[n]);
        if (range >= amperes * (1.0 - kRangeMatch) &&
            (!best || range < currentEntryRange(ranges_.current[*best]))) {
            best = n;
        }
    }
    return best.value_or(ranges_.current.size() - 1);
}

std::uint64_t ServerModuleImpedance::voltageEntryHolding(double volts) const {
    std::optional<std::uint64_t> best;
    for (std::uint64_t n = 0; n < ranges_.voltage.size(); ++n) {
        const double range = ranges_.voltage[n].range;
        if (range >= volts * (1.0 - kRangeMatch) &&
            (!best || range < static_cast<double>(ranges_.voltage[*best].range))) {
            best = n;
        }
    }
    return best.value_or(ranges_.voltage.size() - 1);
}

void ServerModuleImpedance::reportInputRanges() {
    if (!isEnabled()) {
        return;
    }
    assignParam(currentRange_, presentCurrentRange());
    if (mode_.value == 0) {
        assignParam(voltageRange_, voltageInputRange_.value);
    }
}

void ServerModuleImpedance::applyCurrentRangeFor(double amperes) {
    if (!isEnabled() || ranges_.current.empty()) {
        return;
    }
    // What the module reports comes back through the node: the range in use asks for nothing
    // (and a client's own amplifier gains are not undone).
    const double present = presentCurrentRange();
    if (std::fabs(amperes - present) <= kRangeMatch * std::fabs(present)) {
        reportInputRanges();
        return;
    }
    setCurrentRange(currentEntryHolding(amperes));
}

void ServerModuleImpedance::applyVoltageRangeFor(double volts) {
    if (!isEnabled() || ranges_.voltage.empty()) {
        return;
    }
    const std::uint64_t entry = voltageEntryHolding(volts);
    const double inputRange = ranges_.voltage[entry].inputRange;
    if (std::fabs(voltageInputRange_.value - inputRange) <= kRangeMatch * inputRange) {
        reportInputRanges();
        return;
    }
    setVoltageRange(entry);
}

void ServerModuleImpedance::applyManualCurrentRange(double amperes) {
    if (ownAutoInputRange() == 0) {
        applyCurrentRangeFor(amperes);
    }
}

void ServerModuleImpedance::onCurrentRangeChanged() {
    applyManualCurrentRange(currentRange_.value);
}

void ServerModuleImpedance::startInputRanges(double amperes, double volts) {
    if (!isEnabled()) {
        return;
    }
    if (ownAutoInputRange() != 0) {
        onAutoInputRangeChanged(instanceIndex());
        return;
    }
    // The client's ranges, which the input configuration before has replaced by the ranges
    // the inputs stood at.
    if (mode_.value == 0) {
        assignParam(voltageRange_, volts);
        assignParam(voltageInputRange_, volts);
    }
    applyManualCurrentRange(amperes);
}

void ServerModuleImpedance::onVoltageRangeChanged() {
    if (isEnabled() && ownAutoInputRange() == 0 && mode_.value == 0) {
        assignParam(voltageInputRange_, voltageRange_.value);
    }
}

void ServerModuleImpedance::updateInputRanges() {
    std::optional<double> current;
    if (deviceInfo_.currentInputCount > 0) {
        if (auto* r = recordAt<double>(currInRanges_, currentInputSelect_.value)) {
            current = r->value;
        } else {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "Impedance current input select exceeds number of currins.";
        }
    } else if (auto input =
                   selectedSigIn(currentInputSelect_.value,
                                 "Impedance current input select exceeds number of sigins.")) {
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
    // CURRENT/RANGE counts in amperes: the input's volts through the current path's gain.
    reportInputRanges();
}

void ServerModuleImpedance::onSiginRangeChanged(std::uint64_t input) {
    const auto n = static_cast<std::int64_t>(input);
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
