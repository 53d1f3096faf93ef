/*
 * Checks how lists of network adapters become ordered lists of addresses. The first two tests
 * build adapters by hand and pass them to selectAddresses with the kinds wanted, flags and a host
 * name, so their results are exact. The last one calls enumerateInterfaces on the machine running
 * the tests, so it only checks properties that do not depend on one host's addresses.
 */
#include "discovery/address_enumeration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace trlab {
namespace {

using platform::NetAdapter;
using platform::NetAddress;

NetAdapter adapter(std::vector<std::string> v4, std::string suffix = "",
                   std::string description = "") {
    NetAdapter a;
    a.name = "eth";
    a.up = true;
    a.dnsSuffix = std::move(suffix);
    a.description = std::move(description);
    for (auto& text : v4) {
        a.addresses.push_back(NetAddress{AF_INET, std::move(text), false});
    }
    return a;
}

std::vector<std::string> texts(const std::vector<AddressEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) {
        result.push_back(e.address);
    }
    return result;
}

TEST(AddressEnumerationTest, UsbInterfacesFirstThenSuffixedThenPlainByteWise) {
    const std::vector<NetAdapter> adapters = {
        adapter({"192.168.1.10", "10.0.0.7", "10.0.0.61"}),
        adapter({"10.0.0.5"}, "corp.example"),
        adapter({"192.168.99.1"}, instrumentUsbDnsSuffix, "Remote NDIS RNDIS based device"),
        // The instruments' suffix without RNDIS is only "some suffix".
        adapter({"172.16.0.1"}, instrumentUsbDnsSuffix, "Ethernet"),
    };
    const auto entries = selectAddresses(adapters, 15, 1, "host");
    EXPECT_EQ(texts(entries), (std::vector<std::string>{"192.168.99.1", "10.0.0.5", "172.16.0.1",
                                                        "10.0.0.61", "10.0.0.7", "192.168.1.10"}));
    EXPECT_EQ(entries.front().kind, addressKindUsbInstrument);
    EXPECT_EQ(entries.back().kind, addressKindPlain);
    EXPECT_EQ(texts(selectAddresses(adapters, addressKindDnsSuffix, 1, "host")),
              (std::vector<std::string>{"10.0.0.5", "172.16.0.1"}));
}

TEST(AddressEnumerationTest, SkipsDownLoopbackTransientAndIpv6UnlessAsked) {
    NetAdapter down = adapter({"10.1.1.1"});
    down.up = false;
    NetAdapter loop = adapter({"127.0.0.1"});
    loop.loopback = true;
    NetAdapter mixed = adapter({"10.2.2.2", "10.3.3.3"});
    mixed.addresses[1].transient = true;
    mixed.addresses.push_back(NetAddress{AF_INET6, "fe80::1", false});
    // mixed is listed twice to show that a repeated address comes out once.
    const std::vector<NetAdapter> adapters = {down, loop, mixed, mixed};

    EXPECT_EQ(texts(selectAddresses(adapters, 15, 1, "h")), (std::vector<std::string>{"10.2.2.2"}));
    EXPECT_EQ(texts(selectAddresses(adapters, 15, addressFlagLoopback | addressFlagIpv6, "h")),
              (std::vector<std::string>{"10.2.2.2", "127.0.0.1", "fe80::1"}));
    EXPECT_EQ(
        texts(selectAddresses(adapters, 15, addressFlagHostName | addressFlagHostNameLocal, "h")),
        (std::vector<std::string>{"10.2.2.2", "h", "h.local"}));
    // No adapter here has a suffix, and the host name is not returned on its own.
    EXPECT_TRUE(selectAddresses(adapters, addressKindDnsSuffix, addressFlagHostName, "h").empty());
    EXPECT_TRUE(selectAddresses({}, 15, 1, "h").empty());
}

TEST(AddressEnumerationTest, HostEnumerationHasNoLoopbackAddress) {
    for (const auto& entry : enumerateInterfaces(15, 1)) {
        // With position 0, rfind can only match at the start, so this rejects a leading 127. and
        // not one further along.
        EXPECT_NE(entry.address.rfind("127.", 0), 0u) << entry.address;
        EXPECT_EQ(entry.address.find(':'), std::string::npos) << entry.address;
    }
    // Needs a host whose loopback adapter is up and has 127.0.0.1.
    const auto withLoopback = enumerateInterfaces(15, addressFlagLoopback);
    EXPECT_NE(std::find(withLoopback.begin(), withLoopback.end(),
                        AddressEntry{addressKindPlain, "127.0.0.1"}),
              withLoopback.end());
}

}  // namespace
}  // namespace trlab
