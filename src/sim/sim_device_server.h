// Puts a simulated instrument into the device folder: a listening Unix-domain socket named
// after the instrument, served by one thread. One host connection is served at a time (the
// next waits in the listen queue, as an instrument opens for one program at a time).
//
// Frames from the host (platform/usb_frame.h): IOCTLs are answered in order through the
// instrument's controller; OUT data goes to the instrument's OUT stream, which takes a register
// write at the moment it comes (SimInstrument::outData). Every 10 ms the
// instrument ticks and its IN transfers are sent as IN-data frames, as fast as the host takes
// them off the connection: beyond a window of two transfers the instrument's streams queue
// their samples in their FIFOs, so that the replies to read requests never wait behind much of
// them; IOCTL answers pass the IN frames not yet begun. Unplugging removes the socket file and
// closes the connection, which the host's driver takes as a device gone.
//
// Ownership: shares the instrument; owns its socket and thread.
// Thread-safety: plug/unplug/queries from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/sim_instrument.h"

namespace trlab {

class SimDeviceServer {
  public:
    SimDeviceServer(std::shared_ptr<SimInstrument> instrument, std::filesystem::path folder);
    ~SimDeviceServer();
    SimDeviceServer(const SimDeviceServer&) = delete;
    SimDeviceServer& operator=(const SimDeviceServer&) = delete;

    // Creates the socket and starts serving. False (errno set) if the socket cannot be made.
    bool plug();
    // Stops serving, removes the socket file and drops the host's connection.
    void unplug();
    bool plugged() const;
    // Number of host connections accepted so far.
    uint64_t connectionsAccepted() const { return accepted_.load(); }
    // True once every block the instrument sent so far has been read off the connection by
    // the host's driver (it then completes the host's next read at once): what a test waits
    // for instead of sleeping.
    bool inReadByHost() const;

    SimInstrument& instrument() { return *instrument_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    void run(int listenFd);
    void serve(int fd);
    bool pause(std::chrono::milliseconds delay);

    const std::shared_ptr<SimInstrument> instrument_;
    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::thread thread_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> accepted_{0};
    mutable std::mutex connectionMutex_;
    int connectionFd_ = -1;  // the host connection being served, or -1
};

}  // namespace trlab
