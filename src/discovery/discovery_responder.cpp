/*
 * Forwards the public responder operations to a worker object that is created in the constructor
 * and held by QXBase. Thread steps go to the worker's pre and run, device and port changes to the
 * worker's table, and the open setting to the worker itself. The facade keeps no state of its own
 * beyond that shared worker.
 */
#include "discovery/discovery_responder.h"

#include "discovery/address_enumeration.h"
#include "discovery/discovery_responder_impl.h"

namespace trlab {

// Fills in just the two functions; delays, intervals and limits keep the defaults of the struct.
DiscoveryEnvironment DiscoveryEnvironment::system() {
    DiscoveryEnvironment environment;
    environment.now = [] {
        // Steady time does not jump when the wall clock is set. Its starting point is arbitrary,
        // so only differences between two readings mean anything.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    environment.localAddresses = [] {
        // Every kind, no options: the up, non-loopback IPv4 addresses.
        std::vector<std::string> addresses;
        // The reference is non-const so that each address can be moved out; the order of the
        // enumeration is kept.
        for (AddressEntry& entry : enumerateInterfaces(15, 1)) {
            addresses.push_back(std::move(entry.address));
        }
        return addresses;
    };
    return environment;
}

DiscoveryResponder::DiscoveryResponder(exception::ExceptionCarrier& carrier, std::uint16_t udpPort,
                                       const std::string& serverType, std::uint16_t tcpPort,
                                       std::uint32_t apiVersion)
    : DiscoveryResponder(carrier, udpPort, serverType, tcpPort, apiVersion,
                         DiscoveryEnvironment::system()) {}

// The other constructor delegates here, so this is the one place where the worker is made.
DiscoveryResponder::DiscoveryResponder(exception::ExceptionCarrier& carrier, std::uint16_t udpPort,
                                       const std::string& serverType, std::uint16_t tcpPort,
                                       std::uint32_t apiVersion, DiscoveryEnvironment environment)
    : QXBase(std::make_shared<impl::DiscoveryResponderImpl>(carrier, udpPort, serverType, tcpPort,
                                                            apiVersion, std::move(environment))) {}

DiscoveryResponder::~DiscoveryResponder() = default;

void DiscoveryResponder::pre() {
    worker_->pre();
}

void DiscoveryResponder::run() {
    worker_->run();
}

// The cast is unchecked and relies on the constructor having made exactly this type; change both
// together. The returned pointer shares ownership, which keeps the worker alive while a caller
// uses it.
std::shared_ptr<impl::DiscoveryResponderImpl> DiscoveryResponder::responder() const {
    return std::static_pointer_cast<impl::DiscoveryResponderImpl>(worker_);
}

void DiscoveryResponder::addDevice(const std::string& serial, const std::string& type,
                                   const std::string& interfaceName, bool available,
                                   const std::string& owner, const std::string& status,
                                   const std::string& options) {
    const auto worker = responder();
    // No lock is taken here because the table locks itself.
    worker->table().addDevice(serial, type, interfaceName, available, owner, status, options);
}

void DiscoveryResponder::setDeviceConnected(const std::string& serial,
                                            const std::string& connected) {
    const auto worker = responder();
    worker->table().setDeviceConnected(serial, connected);
}

void DiscoveryResponder::removeDevice(const std::string& serial) {
    const auto worker = responder();
    worker->table().removeDevice(serial);
}

void DiscoveryResponder::setOpen(bool open) {
    const auto worker = responder();
    worker->setOpen(open);
}

// Changes what answers advertise, not the UDP port on which requests arrive.
void DiscoveryResponder::setTcpPort(std::uint16_t port) {
    const auto worker = responder();
    worker->table().setTcpPort(port);
}

}  // namespace trlab
