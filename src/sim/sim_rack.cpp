/*
 * Keeps one device server per instrument, keyed by name, with a single mutex guarding the map.
 * add() builds the instrument and its server, find() hands the server out, and unplugging leaves
 * the entries in place.
 */
#include "sim/sim_rack.h"

#include "platform/usb_device_folder.h"
#include "sim/sim_standard_areas.h"

namespace trlab {

SimRack::SimRack(std::filesystem::path folder) : folder_(std::move(folder)) {}

SimRack::~SimRack() {
    unplugAll();
}

std::shared_ptr<SimInstrument> SimRack::add(const SimInstrumentOptions& options) {
    std::lock_guard lock(mutex_);
    // Check and insertion share one lock, so two callers cannot both add the same name.
    if (!UsbIsValidDeviceName(options.name) || servers_.count(options.name) != 0) {
        return nullptr;
    }
    auto instrument = SimMakeInstrument(options);
    servers_[options.name] = std::make_unique<SimDeviceServer>(instrument, folder_);
    return instrument;
}

SimDeviceServer* SimRack::find(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = servers_.find(name);
    // The pointer outlives the lock; it stays valid while the rack lives because no method erases
    // entries.
    return it == servers_.end() ? nullptr : it->second.get();
}

std::vector<std::string> SimRack::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, server] : servers_) {
        out.push_back(name);
    }
    return out;
}

void SimRack::unplugAll() {
    std::lock_guard lock(mutex_);
    for (auto& [name, server] : servers_) {
        server->unplug();
    }
}

}  // namespace trlab
