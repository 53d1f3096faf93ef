/*
 * Keeps two copies of each amplifier's registers so that a write takes effect only at the next
 * update. write() changes the staged copy and marks the port pending; update() copies staged to
 * applied and clears the mark. read() answers from the staged copy, while applied() and
 * transimpedanceGain() use the copy taken over, so they can differ between a write and the update.
 */
#include "sim/areas/sim_accessory_ports.h"

#include <iterator>

namespace trlab {
namespace {

// Power-on settings: external bias off, bias output and offsets at mid-scale (0 V), current
// gain 1 k, voltage gain 1, DC mode.
constexpr std::array<uint32_t, SimAccessoryPorts::kRegisterCount> kPowerOn = {
    0, 32767, 1, 1, 1, 32767, 1, 1, 1, 32767};

// Setting registers of a channel: current-gain index and voltage-gain word, channel 1 four
// registers above channel 0.
constexpr uint32_t kCurrentGainRegister = 2;
constexpr uint32_t kVoltageGainRegister = 3;
constexpr uint32_t kChannelStride = 4;

constexpr double kCurrentGains[] = {1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

}  // namespace

// The voltage-gain word 0 multiplies by 10, any other word by 1. Index 2 with word 0 gives 1e4 *
// 10 = 1e5 V/A; index 9 is limited to 6 and gives 1e8 V/A with word 1.
double SimTransimpedanceGain(uint32_t currentGainWord, uint32_t voltageGainWord) {
    constexpr uint32_t kLast = std::size(kCurrentGains) - 1;
    const double current = kCurrentGains[currentGainWord < kLast ? currentGainWord : kLast];
    return current * (voltageGainWord == 0 ? 10.0 : 1.0);
}

// Ports beyond the end of a short list stay empty, and surplus list entries are ignored.
SimAccessoryPorts::SimAccessoryPorts(uint32_t portCount, const std::vector<SimAccessory>& plugged)
    : ports_(portCount) {
    for (uint32_t port = 0; port < portCount && port < plugged.size(); ++port) {
        plug(port, plugged[port]);
    }
}

bool SimAccessoryPorts::plug(uint32_t port, SimAccessory kind) {
    if (port >= ports_.size()) {
        return false;
    }
    Port& p = ports_[port];
    // Plugging the same kind again keeps its registers and pending mark; a change of kind discards
    // both.
    if (p.kind != kind) {
        p = Port{};
        p.kind = kind;
        p.staged = kPowerOn;
        p.applied = kPowerOn;
    }
    return true;
}

SimAccessory SimAccessoryPorts::plugged(uint32_t port) const {
    return port < ports_.size() ? ports_[port].kind : SimAccessory::kNone;
}

uint32_t SimAccessoryPorts::idWord(uint32_t port) const {
    switch (plugged(port)) {
        case SimAccessory::kCurrentAmp:
            return kIdCurrentAmp;
        case SimAccessory::kTransimpedanceAmp:
            return kIdTransimpedanceAmp;
        case SimAccessory::kNone:
            break;
    }
    return 0;
}

// A port out of range counts as kNone in plugged(), so a true result also tells the caller that
// ports_ may be indexed with it.
bool SimAccessoryPorts::isTransimpedance(uint32_t port) const {
    return plugged(port) == SimAccessory::kTransimpedanceAmp;
}

bool SimAccessoryPorts::write(uint32_t port, uint32_t reg, uint32_t value) {
    if (!isTransimpedance(port) || reg >= kRegisterCount) {
        return false;
    }
    ports_[port].staged[reg] = value;
    ports_[port].pending = true;
    return true;
}

std::optional<uint32_t> SimAccessoryPorts::read(uint32_t port, uint32_t reg) const {
    if (!isTransimpedance(port) || reg >= kRegisterCount) {
        return std::nullopt;
    }
    return ports_[port].staged[reg];
}

bool SimAccessoryPorts::connect(uint32_t port) {
    if (!isTransimpedance(port)) {
        return false;
    }
    // The mark alone is enough: update() copies the whole staged array and reports 1 even if no
    // register changed.
    ports_[port].pending = true;
    return true;
}

std::vector<uint32_t> SimAccessoryPorts::update() {
    std::vector<uint32_t> states;
    for (Port& p : ports_) {
        // Noted before the mark is cleared, so the answer tells what this update took over.
        states.push_back(p.pending ? 1 : 0);
        if (p.pending) {
            p.applied = p.staged;
            p.pending = false;
        }
    }
    return states;
}

std::optional<uint32_t> SimAccessoryPorts::applied(uint32_t port, uint32_t reg) const {
    if (!isTransimpedance(port) || reg >= kRegisterCount) {
        return std::nullopt;
    }
    return ports_[port].applied[reg];
}

std::optional<double> SimAccessoryPorts::transimpedanceGain(uint32_t port,
                                                            uint32_t channel) const {
    if (!isTransimpedance(port) || channel > 1) {
        return std::nullopt;
    }
    const auto& applied = ports_[port].applied;
    return SimTransimpedanceGain(applied[kCurrentGainRegister + channel * kChannelStride],
                                 applied[kVoltageGainRegister + channel * kChannelStride]);
}

}  // namespace trlab
