#pragma once
// The records of the discovery protocol: the server's description with its devices, a parsed
// request and an answer before it is written, and the protocol's fixed texts and numbers.
//
// Ownership: plain value types.
// Thread-safety: an object may be used by one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

namespace trlab {

// UDP port on which the responder listens unless told otherwise.
inline constexpr std::uint16_t discoveryUdpPort = 8019;
// Multicast group that the responder joins while the server is open to the network.
inline constexpr const char* discoveryMulticastGroup = "239.253.1.1";
inline constexpr const char* discoveryLoopbackAddress = "127.0.0.1";
inline constexpr const char* discoveryRequestName = "qx-discovery-request";
inline constexpr const char* discoveryAnswerName = "qx-discovery-answer";
// Protocol version this server speaks.
inline constexpr std::uint32_t discoveryProtocolVersion = 3;
// Largest request accepted: one receive buffer.
inline constexpr std::size_t discoveryReceiveBufferSize = 4096;

// One attached device as the answer describes it.
struct DiscoveryDevice {
    std::string serial;  // key of the device table, compared exactly
    std::string type;
    std::string address;                  // never set: always empty
    std::vector<std::string> interfaces;  // no duplicates, in order of first registration
    std::string connected;
    bool available = false;
    std::string owner;
    std::string status;
    std::string options;  // entries separated by line feeds

    bool operator==(const DiscoveryDevice&) const = default;
};

// The server's own description.
struct DiscoveryServer {
    std::string type;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;        // the TCP port clients connect to
    std::uint32_t apiVersion = 0;  // 0: not reported
    std::vector<DiscoveryDevice> devices;

    bool operator==(const DiscoveryServer&) const = default;
};

struct DiscoveryRequest {
    std::string request;
    std::uint32_t version = 0;
    std::string id;
    std::uint32_t minDiscoveryVersion = 0;
    std::vector<std::string> devices;
    std::vector<std::string> servers;
};

struct DiscoveryAnswer {
    std::string request = discoveryAnswerName;
    std::uint32_t version = discoveryProtocolVersion;
    std::string id;
    std::vector<DiscoveryDevice> devices;  // always empty: devices stand inside the server
    std::vector<DiscoveryServer> servers;
};

}  // namespace trlab
