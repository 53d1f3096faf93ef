/*
 * Checks how a device path becomes a DeviceUID, how such UIDs are ordered and printed, and what an
 * identity object answers before and after its device info is set. A stub list with fixed
 * identities then stands beside a second one in a DeviceList registry, to show which lists an
 * update reaches and how a UID is resolved to its identity.
 */
#include "usb/device_id.h"

#include <gtest/gtest.h>

#include "foundations/qx_exception.h"
#include "log_capture.h"
#include "usb/device_list.h"

namespace trlab {
namespace {

// The literal values pin the hash: if it changed, the same path would get another UID.
TEST(DeviceUID, IdIsTheLow32BitsOfThePathHash) {
    EXPECT_EQ(devicePathId(u"a"), 2654435866u);
    EXPECT_EQ(devicePathId(u"ab"), 3449070907u);
    EXPECT_EQ(devicePathId(u"ab"), devicePathId(u"ab"));
    EXPECT_EQ(usbDeviceUid(u"a"), (DeviceUID{1, 1, 2654435866u}));
}

TEST(DeviceUID, OrderAndText) {
    // The fields are compared in order, so a smaller second field wins although the id is the
    // largest possible.
    EXPECT_LT((DeviceUID{1, 1, 0xFFFFFFFF}), (DeviceUID{1, 2, 0}));
    EXPECT_LT((DeviceUID{1, 9, 9}), (DeviceUID{2, 0, 0}));
    // Holds only for an unsigned comparison; as a signed 32-bit number 0x80000000 would be
    // negative and sort first.
    EXPECT_LT((DeviceUID{1, 1, 5}), (DeviceUID{1, 1, 0x80000000}));
    EXPECT_EQ((DeviceUID{1, 1, 42}).toString(), "i1.d1.p42");
}

TEST(DeviceUID, DevicePathsRoundTripByteNames) {
    // Two non-ASCII bytes and a control character: file names may hold such bytes, and the
    // conversion must give each of them back.
    const std::string name = "kt5-\xC3\xA9\x01";
    EXPECT_EQ(fromDevicePath(toDevicePath(name)), name);
    EXPECT_EQ(toDevicePath("ab"), u"ab");
}

TEST(DeviceID, UsbIdentityAnswersItsSerialAndPath) {
    test::LogCapture log;
    auto id = std::make_shared<DeviceID_KT5USB>(u"kt5-1");
    EXPECT_EQ(id->uid(), usbDeviceUid(u"kt5-1"));
    EXPECT_TRUE(id->valid());
    EXPECT_EQ(id->getSerialNumber(), 0u);
    UsbDeviceInfo info;
    info.partNumber = 5;
    info.serialNumber = 4711;
    id->setDeviceInfo(info);
    EXPECT_EQ(id->getSerialNumber(), 4711u);
    EXPECT_EQ(id->getDevicePath(), u"kt5-1");
    id->logInfo();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Device P/N 5, S/N 4711"});
}

TEST(DeviceID, CreateIoNeedsASharedIdentity) {
    // Lives on the stack with no shared_ptr owning it, which is the case where shared_from_this
    // throws bad_weak_ptr.
    DeviceID_KT5USB loose(u"kt5-1");
    EXPECT_THROW(loose.createIO(), std::bad_weak_ptr);
}

// A list of another transport, to see how the registry picks lists.
class StaticList : public DeviceListBase {
  public:
    StaticList(uint16_t interfaceMask, std::vector<DevicePath> paths)
        : DeviceListBase(interfaceMask, 1) {
        for (auto& path : paths) {
            auto id = std::make_shared<DeviceID_KT5USB>(path);
            // Keyed with the list's own mask, and only the path hash is taken from the identity,
            // whose own uid() carries the USB values.
            identities_[DeviceUID{interfaceMask, 1, id->uid().id}] = id;
        }
    }
    void update() override { ++updates; }
    int updates = 0;
};

TEST(DeviceList, RegistryJoinsListsAndFindsTheHolder) {
    auto usbLike = std::make_shared<StaticList>(1, std::vector<DevicePath>{u"b", u"a"});
    auto other = std::make_shared<StaticList>(2, std::vector<DevicePath>{u"c"});
    DeviceList registry;
    registry.addDeviceList({usbLike, other});

    registry.update(1, 1);
    EXPECT_EQ(usbLike->updates, 1);
    EXPECT_EQ(other->updates, 0);
    // Mask 3 has the bits of both lists, so `usbLike` is updated a second time here as well; the
    // next call with type 2 must leave it at 2.
    registry.update(3, 1);
    EXPECT_EQ(other->updates, 1);
    registry.update(3, 2);  // no list has that device type
    EXPECT_EQ(usbLike->updates, 2);

    const auto uids = registry.getDeviceUIDs();
    ASSERT_EQ(uids.size(), 3u);
    EXPECT_LT(uids[0], uids[1]);  // each list in its map order, list after list
    EXPECT_EQ(uids[2].interfaceMask, 2);
    EXPECT_EQ(registry.getDeviceId(uids[2])->uid().id, devicePathId(u"c"));

    const DeviceUID unknown{1, 1, 77};
    try {
        registry.getDeviceId(unknown);
        FAIL() << "no exception";
    } catch (const QXIOException& e) {
        // The registry names the UID it could not resolve, while a list asked directly gives the
        // plain text expected below.
        EXPECT_STREQ(e.what(), "Invalid device UID: i1.d1.p77");
    }
    try {
        usbLike->getDeviceId(unknown);
        FAIL() << "no exception";
    } catch (const QXIOException& e) {
        EXPECT_STREQ(e.what(), "Device UID not known.");
    }
}

}  // namespace
}  // namespace trlab
