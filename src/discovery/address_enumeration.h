#pragma once
// The local addresses that the discovery responder joins the multicast group on and reports
// as the server's addresses, ordered so that an instrument's USB network interface comes
// first.
//
// Ownership: returns values. Thread-safety: may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace trlab {

// Kinds of address; bit values, so that a caller selects several with one mask.
enum AddressKind : std::int32_t {
    addressKindUsbInstrument = 2,  // an instrument's USB network interface
    addressKindDnsSuffix = 4,      // an adapter with any other DNS suffix
    addressKindPlain = 8,          // an adapter without DNS suffix, and host-name entries
};

// Options of enumerateInterfaces; bit values.
enum AddressFlags : int {
    addressFlagIpv6 = 2,           // take IPv6 addresses as well
    addressFlagHostName = 4,       // add the host name (kind 8)
    addressFlagHostNameLocal = 8,  // add the host name followed by ".local" (kind 8)
    addressFlagLoopback = 0x10,    // keep software-loopback adapters
};

// The DNS suffix that an instrument's USB network interface presents.
inline constexpr const char* instrumentUsbDnsSuffix = "kt5.usb.local";

struct AddressEntry {
    std::int32_t kind = 0;
    std::string address;

    bool operator==(const AddressEntry&) const = default;
};

// The entries of `adapters` selected by `kinds` and `flags`, ordered by kind and then by
// address text (byte-wise), each once. `hostName` is used only when a host-name flag asks.
std::vector<AddressEntry> selectAddresses(const std::vector<platform::NetAdapter>& adapters,
                                          int kinds, int flags, const std::string& hostName);

// selectAddresses over the host's adapters. A failure to list the adapters leaves only the
// host-name entries; a failure to read the host name is thrown as std::system_error.
std::vector<AddressEntry> enumerateInterfaces(int kinds, int flags);

}  // namespace trlab
