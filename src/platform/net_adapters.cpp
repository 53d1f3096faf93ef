/*
 * Turns the flat list from getifaddrs into one record per interface name. Each entry first finds
 * or creates its adapter and then adds its address if the family is wanted, so an interface
 * without usable addresses is still listed. A failure to read the list comes back through the
 * error code, whereas the host name lookup throws.
 */
#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace trlab::platform {

std::vector<NetAdapter> listNetAdapters(bool includeIpv6, std::error_code& error) {
    error.clear();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    // Frees the list on every way out, also when a string or vector allocation throws.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

    std::vector<NetAdapter> adapters;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        // An interface has one entry per address: eth0 with an IPv4 and an IPv6 address comes at
        // least twice but becomes one adapter.
        auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                    [&](const NetAdapter& a) { return a.name == entry->ifa_name; });
        if (adapter == adapters.end()) {
            NetAdapter fresh;
            fresh.name = entry->ifa_name;
            fresh.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            fresh.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            adapters.push_back(std::move(fresh));
            // push_back may have moved the elements, so the old iterator cannot be used any more.
            adapter = std::prev(adapters.end());
        }
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (address->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
                continue;
            }
        } else if (address->sa_family == AF_INET6 && includeIpv6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) {
                continue;
            }
        } else {
            continue;
        }
        adapter->addresses.push_back(NetAddress{address->sa_family, text, false});
    }
    return adapters;
}

std::string hostName() {
    // A name that is cut may come back unterminated, so the last byte is withheld from gethostname
    // and stays zero.
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "gethostname");
    }
    return name;
}

}  // namespace trlab::platform
