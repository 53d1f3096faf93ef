#pragma once
// The host's network adapters with their unicast addresses, read with getifaddrs. Linux
// knows neither a per-adapter DNS suffix nor an adapter description, so both stay empty, and
// no address is marked transient.
//
// Ownership: returns values. Thread-safety: may be called from any thread.

#include <string>
#include <system_error>
#include <vector>

namespace trlab::platform {

struct NetAddress {
    int family = 0;    // AF_INET or AF_INET6
    std::string text;  // numeric form, e.g. "192.168.1.10"
    bool transient = false;
};

struct NetAdapter {
    std::string name;  // interface name, e.g. "eth0"
    bool up = false;   // administratively up and running
    bool loopback = false;
    std::string dnsSuffix;
    std::string description;
    std::vector<NetAddress> addresses;  // in the order the system lists them
};

// The adapters in the order the system lists them, with their IPv4 addresses (and IPv6 ones
// when `includeIpv6`). On failure `error` is set and the list is empty.
std::vector<NetAdapter> listNetAdapters(bool includeIpv6, std::error_code& error);

// The host name; throws std::system_error when the system cannot tell it.
std::string hostName();

}  // namespace trlab::platform
