#pragma once
// Decides what to do with one received discovery datagram: parse it as an untrusted JSON
// request, apply the version rules and the device filter, and write the answer. The socket
// side (receiving, sending, re-arming) stays with the responder.
//
// Ownership: reads the table; keeps nothing.
// Thread-safety: may run on any thread; the table locks itself.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discovery_device_table.h"

namespace trlab {

struct DiscoveryReply {
    std::string text;       // the answer datagram
    bool filtered = false;  // the request named one of our devices
};

// The answer to `datagram`, or nothing when the datagram gets none. Logs what it refuses
// as the responder does. Never throws for any content of the datagram. `mayAnswer`, when
// given, is asked once about a request that would be answered, before the answer is
// written; false drops the request (the responder's answer budget).
std::optional<DiscoveryReply> answerDiscoveryDatagram(
    std::string_view datagram, const DiscoveryDeviceTable& table,
    const std::function<bool()>& mayAnswer = {}) noexcept;

}  // namespace trlab
