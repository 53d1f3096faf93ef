/*
 * Turns the host's adapter list into a sorted list of addresses without duplicates.
 * enumerateInterfaces asks the system for the adapters and, if needed, the host name;
 * selectAddresses then filters and orders using its arguments alone. Each adapter is given one
 * kind, which its addresses inherit.
 */
#include "discovery/address_enumeration.h"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

#include "foundations/logging.h"

namespace trlab {

namespace {

std::int32_t classify(const platform::NetAdapter& adapter) {
    // Both signs are needed: an adapter with this suffix but no "RNDIS" in its description ends up
    // as addressKindDnsSuffix.
    if (adapter.dnsSuffix == instrumentUsbDnsSuffix &&
        adapter.description.find("RNDIS") != std::string::npos) {
        return addressKindUsbInstrument;
    }
    return adapter.dnsSuffix.empty() ? addressKindPlain : addressKindDnsSuffix;
}

}  // namespace

std::vector<AddressEntry> selectAddresses(const std::vector<platform::NetAdapter>& adapters,
                                          int kinds, int flags, const std::string& hostName) {
    std::vector<AddressEntry> entries;
    for (const platform::NetAdapter& adapter : adapters) {
        if (!adapter.up || (adapter.loopback && (flags & addressFlagLoopback) == 0)) {
            continue;
        }
        const std::int32_t kind = classify(adapter);
        if ((kind & kinds) == 0) {
            continue;
        }
        for (const platform::NetAddress& address : adapter.addresses) {
            if (address.transient) {
                continue;
            }
            if (address.family != AF_INET &&
                !(address.family == AF_INET6 && (flags & addressFlagIpv6) != 0)) {
                continue;
            }
            entries.push_back({kind, address.text});
        }
    }
    if ((kinds & addressKindPlain) != 0) {
        if ((flags & addressFlagHostName) != 0) {
            entries.push_back({addressKindPlain, hostName});
        }
        if ((flags & addressFlagHostNameLocal) != 0) {
            entries.push_back({addressKindPlain, hostName + ".local"});
        }
    }
    const auto key = [](const AddressEntry& e) { return std::tie(e.kind, e.address); };
    std::sort(entries.begin(), entries.end(),
              [&](const AddressEntry& a, const AddressEntry& b) { return key(a) < key(b); });
    // unique drops neighbours only, so it depends on the sort above. Kind is part of equality: the
    // same text under kinds 4 and 8 stays twice.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

std::vector<AddressEntry> enumerateInterfaces(int kinds, int flags) {
    std::error_code error;
    auto adapters = platform::listNetAdapters((flags & addressFlagIpv6) != 0, error);
    // Not fatal, so that the host-name entries can still be returned.
    if (error) {
        QX_LOG(logging::error) << "Failed to list the network adapters: " << error.message();
    }
    // The lookup can throw, so it is made only when an entry will use the name; with kinds = 4 it
    // is skipped whatever the flags say.
    const bool wantsHostName = (kinds & addressKindPlain) != 0 &&
                               (flags & (addressFlagHostName | addressFlagHostNameLocal)) != 0;
    return selectAddresses(adapters, kinds, flags, wantsHostName ? platform::hostName() : "");
}

}  // namespace trlab
