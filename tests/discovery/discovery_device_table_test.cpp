/*
 * Checks the table of devices that a discovery server reports. Each test starts from a fresh table
 * with one server entry, changes it through the add, remove and set calls, then reads it back
 * through devices(), servers() or findRequestedDevice. Records keep the order in which their
 * serials were first added, and several checks rely on that.
 */
#include "discovery/discovery_device_table.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

class DiscoveryDeviceTableTest : public ::testing::Test {
  protected:
    DiscoveryDeviceTable table{DiscoveryServer{"dataserver", {"127.0.0.1"}, 8005, 1, {}}};

    void addUsb(const std::string& serial, const std::string& options = "") {
        table.addDevice(serial, "KT5LI", "USB", true, "USB", "In use by USB", options);
    }
    std::vector<std::string> serials() const {
        std::vector<std::string> result;
        for (const auto& d : table.devices()) {
            result.push_back(d.serial);
        }
        return result;
    }
};

TEST_F(DiscoveryDeviceTableTest, SecondAddUpdatesInPlaceAndResetsConnected) {
    addUsb("DEV1");
    addUsb("DEV2");
    table.setDeviceConnected("DEV1", "USB");
    table.addDevice("DEV1", "KT5IS", "1GbE", false, "me", "idle", "\n\nA\nB\n");
    // USB is already listed, so it is not added again. The options replace those of the call
    // above, and connected, set to USB earlier, ends up empty.
    table.addDevice("DEV1", "KT5IS", "USB", false, "me", "idle", "A");

    ASSERT_EQ(serials(), (std::vector<std::string>{"DEV1", "DEV2"}));
    const DiscoveryDevice first = table.devices().front();
    EXPECT_EQ(first.type, "KT5LI");  // the type of a known record stays
    EXPECT_EQ(first.interfaces, (std::vector<std::string>{"USB", "1GbE"}));
    EXPECT_EQ(first.connected, "");
    EXPECT_FALSE(first.available);
    EXPECT_EQ(first.owner, "me");
    EXPECT_EQ(first.status, "idle");
    EXPECT_EQ(first.options, "A");
    EXPECT_EQ(first.address, "");
}

TEST_F(DiscoveryDeviceTableTest, OptionsLoseOnlyOuterLineFeeds) {
    addUsb("DEV1", "\n\nMF\nIA\n\n");
    EXPECT_EQ(table.devices().front().options, "MF\nIA");
    // Line feeds alone are trimmed to nothing, and that replaces the earlier options.
    addUsb("DEV1", "\n\n");
    EXPECT_EQ(table.devices().front().options, "");
}

TEST_F(DiscoveryDeviceTableTest, UnknownSerialsChangeNothingAndSerialsCompareExactly) {
    addUsb("DEV1234");
    addUsb("dev1234");
    // Differs from both stored serials only in case, so neither record may be marked connected.
    table.setDeviceConnected("Dev1234", "USB");
    table.removeDevice("DEV999");
    EXPECT_EQ(serials(), (std::vector<std::string>{"DEV1234", "dev1234"}));
    for (const auto& d : table.devices()) {
        EXPECT_EQ(d.connected, "");
    }
    table.removeDevice("DEV1234");
    EXPECT_EQ(serials(), (std::vector<std::string>{"dev1234"}));
}

TEST_F(DiscoveryDeviceTableTest, ServerEntryFollowsTheTable) {
    addUsb("DEV1");
    table.setDeviceConnected("DEV1", "USB");
    table.setAddresses({"10.0.0.5"});
    table.setTcpPort(9123);
    auto servers = table.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].devices, table.devices());
    EXPECT_EQ(servers[0].addresses, (std::vector<std::string>{"10.0.0.5"}));
    EXPECT_EQ(servers[0].port, 9123);
    table.removeDevice("DEV1");
    // servers is a copy taken before the removal, so the table is asked again.
    EXPECT_TRUE(table.servers()[0].devices.empty());
}

TEST_F(DiscoveryDeviceTableTest, RequestedDeviceMatchesUpperCasedSerials) {
    addUsb("dev7");
    addUsb("DEV8");
    // Stored serials are upper-cased for the comparison, requested ones are not: dev7 matches
    // DEV7, while the request dev8 below misses DEV8. dev7 was added first, so it wins although
    // DEV8 comes earlier in the request.
    EXPECT_EQ(table.findRequestedDevice({"X", "DEV8", "DEV7"}), "DEV7");  // table order
    EXPECT_EQ(table.findRequestedDevice({"dev8"}), std::nullopt);
    EXPECT_EQ(table.findRequestedDevice({}), std::nullopt);
}

}  // namespace
}  // namespace trlab
