/*
 * Keeps two register banks per port: `write` changes the staged bank and marks the port pending,
 * and `update` copies the staged bank of each pending port to the applied one. `read` shows the
 * staged values and `applied` those in effect, so the two differ between a write and the next
 * update. Register access is refused unless a transimpedance amplifier is plugged into the port.
 */
#include "sim/sim_accessory_ports.h"

namespace trlab {
namespace {

// Power-on settings: external bias off, bias output and offsets at mid-scale (0 V), current
// gain 1 k, voltage gain 1, DC mode.
constexpr std::array<uint32_t, SimAccessoryPorts::kRegisterCount> kPowerOn = {
    0, 32767, 1, 1, 1, 32767, 1, 1, 1, 32767};

}  // namespace

SimAccessoryPorts::SimAccessoryPorts(uint32_t portCount, const std::vector<SimAccessory>& plugged)
    : ports_(portCount) {
    // Entries beyond `portCount` are ignored, and ports without an entry stay as constructed.
    for (uint32_t port = 0; port < portCount && port < plugged.size(); ++port) {
        plug(port, plugged[port]);
    }
}

bool SimAccessoryPorts::plug(uint32_t port, SimAccessory kind) {
    if (port >= ports_.size()) {
        return false;
    }
    Port& p = ports_[port];
    // Plugging in the same kind again keeps its registers and pending mark; a change of kind
    // discards both.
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

bool SimAccessoryPorts::isTransimpedance(uint32_t port) const {
    // A port out of range counts as `kNone`, so this one test also guards the indexing in the
    // register methods.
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
    // No register changes here; the mark alone makes the next `update` report the port and apply
    // its staged bank.
    ports_[port].pending = true;
    return true;
}

// Returns one entry per port in port order, 1 where settings were taken over; a second call with
// nothing new gives zeros.
std::vector<uint32_t> SimAccessoryPorts::update() {
    std::vector<uint32_t> states;
    for (Port& p : ports_) {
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

}  // namespace trlab
