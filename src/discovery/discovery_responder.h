#pragma once
// The discovery responder: a worker thread that answers "qx-discovery-request" datagrams on
// UDP (port 8019 by default) with a "qx-discovery-answer" describing the server and its
// attached devices. While the server is closed to the network it listens on 127.0.0.1 only;
// while open it listens on every address and joins the multicast group 239.253.1.1 on every
// local IPv4 address.
//
// Use: the server root creates one responder, adds it to its children (so it starts and
// stops with the root), tells it the open setting with setOpen and the TCP port clients
// really use with setTcpPort. Device objects register their devices with addDevice and
// setDeviceConnected and drop them with removeDevice.
//
// Ownership: the facade shares its worker; the worker owns the socket and the device table.
// Thread-safety: every operation may be called from any thread; changes of the open setting
//   take effect in the responder's next step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery_answer_budget.h"
#include "foundations/qx_base.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}

namespace impl {
class DiscoveryResponderImpl;
}

// What the responder takes from its surroundings. The defaults read the steady clock and
// the host's adapters; tests put in their own clock and addresses.
struct DiscoveryEnvironment {
    // Steady time in nanoseconds.
    std::function<std::int64_t()> now;
    // The local IPv4 addresses to join the group on, in the order they are reported.
    std::function<std::vector<std::string>()> localAddresses;
    // Pause before the socket is opened again after a failed open or bind.
    std::chrono::milliseconds reopenDelay{5000};
    // Time between two refreshes of the memberships and the address list.
    std::chrono::nanoseconds refreshInterval{std::chrono::seconds(30)};
    // How many answers go out, in all and to each sender; measured with `now`.
    DiscoveryAnswerLimits answerLimits;

    static DiscoveryEnvironment system();
};

class DiscoveryResponder : public QXBase {
  public:
    // The server root passes 8019, "dataserver", the TCP port and API version 1. No socket is
    // opened here; the first step of the started thread opens it.
    DiscoveryResponder(exception::ExceptionCarrier& carrier, std::uint16_t udpPort,
                       const std::string& serverType, std::uint16_t tcpPort,
                       std::uint32_t apiVersion);
    DiscoveryResponder(exception::ExceptionCarrier& carrier, std::uint16_t udpPort,
                       const std::string& serverType, std::uint16_t tcpPort,
                       std::uint32_t apiVersion, DiscoveryEnvironment environment);
    ~DiscoveryResponder() override;

    void pre() override;
    void run() override;

    // Registers a device or updates its record (see DiscoveryDeviceTable::addDevice). The
    // device loop passes "DEV<serial>", the model name, "USB", true, "USB", "In use by USB"
    // and the options text (entries separated by line feeds).
    void addDevice(const std::string& serial, const std::string& type,
                   const std::string& interfaceName, bool available, const std::string& owner,
                   const std::string& status, const std::string& options);
    // Sets the connected text of the device with that serial ("USB" from the device loop).
    void setDeviceConnected(const std::string& serial, const std::string& connected);
    // Drops the device with that serial; called when the device object goes.
    void removeDevice(const std::string& serial);
    // Open to the network (true) or loopback only (false). The responder rebinds its socket
    // in its next step, even when the value did not change.
    void setOpen(bool open);
    // The TCP port that answers advertise; the port the listener really listens on.
    void setTcpPort(std::uint16_t port);

  private:
    std::shared_ptr<impl::DiscoveryResponderImpl> responder() const;
};

}  // namespace trlab
