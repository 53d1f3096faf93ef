// A set of simulated instruments, each with its own transport in one device folder: what the
// simulator program runs and what the control protocol acts on.
//
// Ownership: owns its instruments' transports; instruments are shared with them.
// Thread-safety: all members may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device_server.h"
#include "sim/sim_instrument.h"

namespace trlab {

class SimRack {
  public:
    explicit SimRack(std::filesystem::path folder);
    ~SimRack();

    // Adds an instrument (not plugged yet). Null if the name is taken or not a valid
    // device name.
    std::shared_ptr<SimInstrument> add(const SimInstrumentOptions& options);
    // The transport of the named instrument, or null.
    SimDeviceServer* find(const std::string& name);
    std::vector<std::string> names() const;
    // Unplugs every instrument.
    void unplugAll();

    const std::filesystem::path& folder() const { return folder_; }

  private:
    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<SimDeviceServer>> servers_;
};

}  // namespace trlab
