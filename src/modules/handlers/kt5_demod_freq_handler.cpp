/*
 * Computes one demodulator's frequency from settings that arrive one at a time and in no fixed
 * order. The setParam methods keep the inputs that concern this demodulator as pairs of a changed
 * flag and a value, and a changed input runs recompute, which leaves the old frequency standing
 * while an own input is missing. The result waits in frequency_ until updateDeviceNodes hands it
 * to the device node. The input vectors are indexed by oscillator or demodulator number and grow
 * as values come in, so a gap reads as 0.
 */
#include "modules/handlers/kt5_demod_freq_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/bringup/feature_list.h"
#include "foundations/log_summary.h"
#include "modules/followed_instances.h"
#include "modules/module_param_ids.h"

namespace trlab {
namespace {

using TrackedInt = std::pair<bool, std::int64_t>;

// Grows the vector up to the index: index 3 in an empty vector makes four zero entries. A later
// growth can move the storage, so the reference must not be kept across another call on the same
// vector.
template <class T>
T& entryAt(std::vector<T>& values, std::uint64_t index) {
    if (index >= values.size()) {
        values.resize(index + 1);
    }
    return values[index];
}

// Two doubles count as equal within machine epsilon, an absolute distance of about 2.2e-16, and
// the old value is then kept. The flag speaks for this call alone: an equal value clears it.
bool store(TrackedDouble& entry, double value) {
    const bool changed = std::fabs(entry.second - value) > std::numeric_limits<double>::epsilon();
    if (changed) {
        entry.second = value;
    }
    entry.first = changed;
    return changed;
}

template <class T>
bool store(std::pair<bool, T>& entry, T value) {
    const bool changed = entry.second != value;
    if (changed) {
        entry.second = value;
    }
    entry.first = changed;
    return changed;
}

std::uint32_t instanceCount(const std::shared_ptr<FeatureList>& list, const char* name) {
    return followedInstanceCount(list.get(), name);
}

}  // namespace

// Demodulators come in threes: 5 / 3 = 1 makes modulator 1, and 5 % 3 = 2 makes a sideband that
// starts as carrier minus. Demodulator 4 starts as carrier plus, and demodulator 3 is the carrier.
Kt5DemodFreqHandler::Kt5DemodFreqHandler(std::string deviceName, std::uint64_t demod,
                                         std::shared_ptr<FeatureList> featureList)
    : ServerModuleHandler(std::move(deviceName), demod, std::move(featureList)),
      sidebandSign_{false, demod % 3 == 2 ? 2 : 1},
      isSideband_(demod % 3 != 0),
      modulator_(demod / 3) {}

Kt5DemodFreqHandler::~Kt5DemodFreqHandler() = default;

void Kt5DemodFreqHandler::initNodePaths(std::vector<std::string>& nodePaths) {
    nodePaths.clear();
    const std::string prefix = pathPrefix();
    const std::uint32_t oscs = instanceCount(getFeatureList(), "OSCS");
    const std::uint32_t demods = instanceCount(getFeatureList(), "DEMODS");
    for (std::uint32_t i = 0; i < oscs; ++i) {
        nodePaths.push_back(prefix + "/OSCS/" + std::to_string(i) + "/FREQ");
    }
    for (std::uint32_t j = 0; j < demods; ++j) {
        nodePaths.push_back(prefix + "/DEMODS/" + std::to_string(j) + "/HARMONIC");
        nodePaths.push_back(prefix + "/DEMODS/" + std::to_string(j) + "/OSCSELECT");
    }
    nodePaths.push_back(prefix + "/DEMODS/" + std::to_string(instanceIndex()) + "/FREQ");
}

ModuleDouble Kt5DemodFreqHandler::setParamDouble(int paramId, std::uint64_t instance,
                                                 std::uint64_t subInstance, double value) {
    if (paramId == kModuleOscFreq) {
        // Frequencies are kept for unselected oscillators too, so that a later change of selection
        // finds its frequency at hand.
        TrackedDouble& entry = entryAt(oscFreqs_, subInstance);
        if (store(entry, value)) {
            recompute();
        }
        return entry;
    }
    if (paramId == kModuleDemodFreq) {
        return frequency_;
    }
    return {false, 0.0};
}

ModuleInt64 Kt5DemodFreqHandler::setParamInt64(int paramId, std::uint64_t instance,
                                               std::uint64_t subInstance, std::int64_t value) {
    const std::uint64_t own = instanceIndex();
    if (paramId == kModuleDemodOscSelect || paramId == kModuleDemodHarmonic) {
        // The own demodulator's inputs, and on a sideband also those of its carrier.
        if (instance != own && !(isSideband_ && instance == 3 * modulator_)) {
            return {false, 0};
        }
        auto& inputs = paramId == kModuleDemodOscSelect ? oscSelects_ : harmonics_;
        TrackedInt& entry = entryAt(inputs, instance);
        if (store(entry, value)) {
            recompute();
        }
        return entry;
    }
    if (paramId == kModuleModSidebandMode) {
        // Sideband s of modulator m is demodulator 3m + 1 + s. For demodulator 5 only modulator 1
        // with sub-instance 1 passes, since 1 + 3 + 1 = 5.
        if (!isSideband_ || instance != modulator_ || subInstance + 3 * modulator_ + 1 != own) {
            return {false, 0};
        }
        if (store(sidebandSign_, value)) {
            recompute();
        }
        return sidebandSign_;
    }
    return {false, 0};
}

ModuleBool Kt5DemodFreqHandler::setParamBool(int paramId, std::uint64_t instance,
                                             std::uint64_t subInstance, bool value) {
    // The enable matters to sidebands only; a carrier's frequency is the same with the modulator
    // on or off.
    if (paramId != kModuleModEnable || !isSideband_ || subInstance != modulator_) {
        return {false, false};
    }
    if (store(modEnabled_, value)) {
        recompute();
    }
    return modEnabled_;
}

ModuleDouble Kt5DemodFreqHandler::getParamDouble(int paramId, std::uint64_t instance) {
    if (paramId == kModuleDemodFreq && instance == instanceIndex()) {
        return frequency_;
    }
    return {false, 0.0};
}

void Kt5DemodFreqHandler::recompute() {
    const std::uint64_t n = instanceIndex();
    // The own selection and harmonic must both have arrived, and the selected oscillator must have
    // an entry; until then frequency_ keeps its last value.
    if (n >= oscSelects_.size() || n >= harmonics_.size()) {
        return;
    }
    const std::int64_t select = oscSelects_[n].second;
    if (select < 0 || static_cast<std::uint64_t>(select) >= oscFreqs_.size()) {
        return;
    }
    double f = static_cast<double>(harmonics_[n].second) * oscFreqs_[select].second;
    if (isSideband_ && modEnabled_.second) {
        const std::uint64_t carrier = 3 * modulator_;
        // The carrier's selection and harmonic read as 0 until they arrive.
        const std::uint64_t carrierSelect =
            carrier < oscSelects_.size() ? static_cast<std::uint64_t>(oscSelects_[carrier].second)
                                         : 0;
        // A negative selection has become a huge unsigned number through the cast, so this test
        // refuses it as well.
        if (carrierSelect >= oscFreqs_.size()) {
            QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused) << "Index exceeded oscFreqs size";
            return;
        }
        const double carrierHarmonic =
            carrier < harmonics_.size() ? static_cast<double>(harmonics_[carrier].second) : 0.0;
        const double fc = carrierHarmonic * oscFreqs_[carrierSelect].second;
        // With an own product of 1000 Hz and a carrier at 100000 Hz, mode 1 gives 101000 and mode
        // 2 gives 99000. Mode 0 matches neither branch and leaves 1000.
        if (sidebandSign_.second == 1) {
            f = fc + f;
        } else if (sidebandSign_.second == 2) {
            f = fc - f;
        }
    }
    assignIfChangedSticky(frequency_, f);
}

void Kt5DemodFreqHandler::updateDeviceNodes() {
    if (!enabled_) {
        return;
    }
    setDeviceNodeDouble(pathPrefix() + "/DEMODS/" + std::to_string(instanceIndex()) + "/FREQ",
                        frequency_);
}

}  // namespace trlab
