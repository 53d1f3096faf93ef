// The MODS group: the tree of one modulator against its golden listing, the build's counts
// and refusals, the handler-backed settings, the raw views of the mode register, the register
// rebuilt from the handler's state, and a mode set right after bring-up that the first read
// of the register must not undo.
#include "nodegroups/mods.h"

#include <gtest/gtest.h>

#include <array>
#include <iomanip>
#include <sstream>

#include "device/device_poll.h"
#include "device/group_roots.h"
#include "device/shadow_word.h"
#include "group_fixture.h"
#include "modules/mod_bessel_table.h"
#include "nodegroups/mod_mode_encoding.h"
#include "tree/dispatcher_tree.h"

namespace trlab::testing {
namespace {

// Modulator n's registers start at kModsBase + n * kModsStride, and its mode register lies 4 bytes
// further on. For n = 1 that is 0x6000 + 0x20 + 4 = 0x6024.
constexpr std::uint32_t kModsBase = 0x6000;
// The 16-byte mode register at offset 4 ends at offset 0x13, so it stays within one stride and
// does not reach into the next modulator's block.
constexpr std::uint32_t kModsStride = 0x20;

// Drives the MODS group from both ends. setInt(), setReal() and get() act as a client that sends a
// request by path and reads the tagged reply, while polledRegister() and deliverRegister() act as
// the hardware side of the mode register. registerWords() looks at the copy held between the two.
// buildMods() has to come first, since the other helpers look up nodes that it creates.
class ModsTest : public GroupFixture {
  protected:
    // Creates ranges that share count and stride and differ in base alone. With three ranges the
    // bases are 0x6000, 0x7000 and 0x8000. The result is returned unchecked, so a test can also
    // expect a refusal.
    QXResult_enum buildMods(std::uint32_t count = 2, std::uint32_t ranges = 1) {
        std::vector<RangeSpec> specs(ranges, RangeSpec{kModsBase, count, kModsStride});
        // Starts at 1 because entry 0 already has kModsBase from the fill above.
        for (std::uint32_t i = 1; i < ranges; ++i) {
            specs[i].base = kModsBase + 0x1000 * i;
        }
        const QXResult_enum result =
            build<NodeDefs::KT5::Mods>(createModsEPs, specs, "MODS    ");
        // Takes out whatever the build queued, so that a test's first drain shows the effects of
        // its own requests.
        drainReplies(device);
        return result;
    }
    static std::string path(std::uint32_t n, const std::string& leaf) {
        return "MODS/" + std::to_string(n) + "/" + leaf;
    }
    int epId(std::uint32_t n, const std::string& leaf) { return epIdAt(device, path(n, leaf)); }
    DeviceState& state() { return *device.deviceState; }

    // Returns the first reply whose tagA is 7, the tag by which these helpers recognise the answer
    // to their own request. Notifications carry tagA 0 and are passed over.
    static Reply tagged(const std::vector<Reply>& replies) {
        for (const Reply& r : replies) {
            if (r.header.tagA == 7) {
                return r;
            }
        }
        // ADD_FAILURE is not fatal, so the caller goes on with a default-constructed Reply and the
        // test is marked as failed.
        ADD_FAILURE() << "no reply to the request";
        return {};
    }
    // Notifications (tags 0 and 0xFFFF) in order, by EPId, with their integer or double.
    struct Notice {
        int epId;
        Reply reply;
    };
    // Both tags have to match, so the answer to a request is never counted as a notification. The
    // order of arrival is kept, which lets a test check the sequence in which nodes were reported.
    static std::vector<Notice> notices(const std::vector<Reply>& replies) {
        std::vector<Notice> found;
        for (const Reply& r : replies) {
            if (r.header.tagA == 0 && r.header.tagB == 0xFFFF) {
                found.push_back({static_cast<int>(r.header.epId), r});
            }
        }
        return found;
    }
    // Returns the value in the device's answer, which can differ from the one sent if the device
    // adjusts it. The whole batch stays in last, so notices(last) then shows which other nodes the
    // change touched.
    std::int64_t setInt(std::uint32_t n, const std::string& leaf, std::int64_t value) {
        // tagged() takes the first match, so an older reply with the same tag would be mistaken
        // for this request's answer if it were still queued.
        drainReplies(device);
        EXPECT_EQ(setInteger(device, path(n, leaf), value), QX_SUCCESS) << leaf;
        last = drainReplies(device);
        return tagged(last).integer();
    }
    // The counterpart of setInt() for double nodes: it sends with setDouble() and reads the answer
    // with number().
    double setReal(std::uint32_t n, const std::string& leaf, double value) {
        drainReplies(device);
        EXPECT_EQ(setDouble(device, path(n, leaf), value), QX_SUCCESS) << leaf;
        last = drainReplies(device);
        return tagged(last).number();
    }
    // Does not write to last, so the notifications of an earlier set can still be examined after a
    // get.
    Reply get(std::uint32_t n, const std::string& leaf) {
        drainReplies(device);
        EXPECT_EQ(getNode(device, path(n, leaf)), QX_SUCCESS) << leaf;
        return tagged(drainReplies(device));
    }
    // Reads the stored bytes of the RAWFMCOEFF endpoint, which hold the whole mode register and
    // not just the coefficient. Word i comes from bytes 4 * i to 4 * i + 3, little-endian, so word
    // 2 is bytes 8 to 11.
    std::array<std::uint32_t, 4> registerWords(std::uint32_t n) {
        const auto ep = DeviceStateEPNodesGet(state().epNodes, epId(n, "RAWFMCOEFF"));
        std::array<std::uint32_t, 4> words{};
        for (std::size_t i = 0; i < 4; ++i) {
            words[i] = readLE<std::uint32_t>(ep->bytes.data() + 4 * i);
        }
        return words;
    }
    // The 16 bytes the poll writes to modulator n's mode register, empty when none.
    std::vector<std::uint8_t> polledRegister(std::uint32_t n) {
        // Forgets earlier operations, so a write found below was made by this poll. Without this,
        // an old write would hide that the poll had nothing to send.
        device.ops.clear();
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        const auto writes = writesAt(kModsBase + n * kModsStride + 4);
        // If the poll wrote the register more than once, the last write counts, as it is the one
        // that leaves its value in the device.
        return writes.empty() ? std::vector<std::uint8_t>{} : writes.back().data;
    }
    // The reverse of registerWords(): it lays the words out as little-endian bytes and passes them
    // in as register contents that came from the device. The address is the one polledRegister()
    // watches. A word 0x00000102 becomes the bytes 02 01 00 00.
    QXResult_enum deliverRegister(std::uint32_t n, const std::array<std::uint32_t, 4>& words) {
        std::uint8_t bytes[16];
        for (std::size_t i = 0; i < 4; ++i) {
            writeLE<std::uint32_t>(bytes + 4 * i, words[i]);
        }
        return DeviceStateUpdateRegisters(device, kModsBase + n * kModsStride + 4, 16, bytes);
    }
    // Gives a test a second bring-up within one run. The group has to be built again afterwards,
    // and endpoint ids or references taken from the old state must not be reused. last keeps its
    // replies.
    void restart() {
        DeviceStateDestroy(device);
        device.modules.clear();
        SetUp();
    }

    // The replies drained by the latest setInt() or setReal(); the next of these calls replaces
    // them.
    std::vector<Reply> last;
};

// The case numbers are positions in the NodeProperty variant. If its alternatives are reordered,
// std::get throws, so the cases have to follow the variant.
std::string propertyText(const NodeProperty& p) {
    std::ostringstream out;
    switch (p.index()) {
        case 0:
            out << std::get<std::int64_t>(p);
            break;
        case 1:
            // 17 significant digits are enough to tell any two different doubles apart. The upper
            // limit of RAWFMCOEFF prints as 12.566179999999999d, where the default six digits
            // would give 12.5662 and hide small changes. The d separates a double 0 from an
            // integer 0.
            out << std::setprecision(17) << std::get<double>(p) << "d";
            break;
        case 2:
            out << (std::get<bool>(p) ? "true" : "false");
            break;
        case 3:
            // The quotes make empty texts and spaces at the ends visible, as in the unit of INDEX,
            // which prints as "".
            out << '"' << std::get<std::string>(p) << '"';
            break;
        case 4: {
            const NodeOptionList& list = std::get<NodeOptionList>(p);
            for (std::uint64_t i = 0; i < list.count; ++i) {
                // The bar goes before every entry but the first, which gives
                // Both=0|Upper=1|Lower=2 with none at the end. An empty list prints nothing after
                // its key.
                out << (i ? "|" : "") << list.first[i].text << "=" << list.first[i].value;
            }
            break;
        }
        default:
            // A property of a type not handled above still leaves a mark in the listing, so it
            // shows up as a difference instead of vanishing.
            out << "?";
    }
    return out.str();
}

// Writes a node, then its properties, then its children by recursion, so a parent always stands
// before its subtree. The caller supplies the full path, and each level adds a slash and the
// child's name.
void listNode(std::ostringstream& out, const TreeNode& node, const std::string& path) {
    out << path << " kind=" << node.kind() << " order=" << node.orderIndex();
    // Grouping nodes such as MODS/0/CARRIER have no endpoint. Their line ends after the order
    // index, so gaining or losing an endpoint changes the listing.
    if (node.endpoint()) {
        out << " precision=" << node.endpoint()->precision;
    }
    out << "\n";
    for (const auto& [key, value] : node.properties()) {
        out << "  " << key << ": " << propertyText(value) << "\n";
    }
    // Children are taken as stored and not sorted by order index: RAWMODE with order 11 is listed
    // before ENABLE with order 1. Creating nodes in another sequence therefore fails the test.
    for (const auto& child : node.children()) {
        listNode(out, *child, path + "/" + child->name());
    }
}

// Every node of MODS/0 in creation order: kind, order index, endpoint precision, properties.
constexpr const char* kGoldenListing = R"(MODS/0 kind=98 order=1
  short: "Nodes of a Modulator."
MODS/0/RAWMODE kind=127 order=11 precision=0
  default: 0
  nolist: true
  read: "integer"
  values: Off=0|Amplitude modulation=1|Frequency demodulation=2|Frequency modulation=3
  write: "integer"
MODS/0/RAWSIDEBAND kind=129 order=13 precision=0
  default: 0
  nolist: true
  read: "integer"
  values: Both=0|Upper=1|Lower=2
  write: "integer"
MODS/0/RAWFMCOEFF kind=128 order=12 precision=5
  default: 0d
  from: 0d
  nolist: true
  precision: 5
  read: "double"
  to: 12.566179999999999d
  write: "double"
MODS/0/ENABLE kind=99 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Enables the modulation."
  unit: "Boolean"
  values: Modulation Off=0|Modulation On=1
  write: "integer"
MODS/0/OUTPUT kind=100 order=2 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Modulation output."
  values: none=0|1=1|2=2|1 and 2=3
  write: "integer"
MODS/0/FREQDEV kind=103 order=5 precision=6
  precision: 6
  read: "double"
  setting: true
  short: "In FM mode, set peak deviation value."
  unit: "Hz"
  write: "double"
MODS/0/FREQDEVENABLE kind=102 order=4 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "In FM mode, enable peak deviation."
  unit: "Boolean"
  values: Peak deviation off=0|Peak deviation on=1
  write: "integer"
MODS/0/INDEX kind=104 order=6 precision=4
  precision: 4
  read: "double"
  setting: true
  short: "In FM mode, set modulation index value. The modulation index equals peak deviation divided by modulation frequency."
  unit: ""
  write: "double"
MODS/0/MODE kind=101 order=3 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Modulation mode."
  values: Amplitude modulation=0|Frequency modulation=1|Manual=2
  write: "integer"
MODS/0/CARRIER kind=107 order=9
  short: "Group of carrier nodes."
MODS/0/CARRIER/INPUTSELECT kind=108 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Signal Input for the carrier demodulation."
  values: Sig In 1=0|Sig In 2=1
  write: "integer"
MODS/0/CARRIER/ORDER kind=109 order=2 precision=0
  default: 4
  from: 1
  read: "integer"
  setting: true
  short: "Filter order for carrier demodulation."
  to: 8
  unit: "Order"
  values: 6 dB/oct slope=1|12 dB/oct slope=2|18 dB/oct slope=3|24 dB/oct slope=4|30 dB/oct slope=5|36 dB/oct slope=6|42 dB/oct slope=7|48 dB/oct slope=8
  write: "integer"
MODS/0/CARRIER/TIMECONSTANT kind=110 order=3 precision=8
  detailed: "The time constant is set for each stage of the low-pass filter. The total time constant and bandwidth depends on the selected order."
  precision: 8
  read: "double"
  setting: true
  short: "Sets the time constant of the carrier low-pass filter."
  unit: "s"
  write: "double"
MODS/0/CARRIER/PHASESHIFT kind=113 order=6 precision=4
  default: 0
  from: -180
  precision: 4
  read: "double"
  setting: true
  short: "The phase shift of the carrier demodulator."
  to: 180
  unit: "deg"
  write: "double"
MODS/0/CARRIER/OSCSELECT kind=111 order=4 precision=0
  read: "integer"
  setting: true
  short: "Index of the oscillator used to demodulate the signal."
  unit: "Index"
  write: "integer"
MODS/0/CARRIER/HARMONIC kind=112 order=5 precision=0
  default: 1
  detailed: "Selecting 1 chooses the fundamental frequency."
  from: 1
  read: "integer"
  setting: true
  short: "Harmonic of the carrier frequency."
  to: 1023
  unit: "Harmonic"
  write: "integer"
MODS/0/CARRIER/AMPLITUDE kind=115 order=8 precision=4
  detailed: "Multiply this value with the range setting to obtain voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Fraction of the output range added to the output signal."
  to: 1
  unit: "Gain"
  write: "double"
MODS/0/CARRIER/ENABLE kind=114 order=7 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Enables the carrier data stream."
  unit: "Boolean"
  values: Demodulator stream off=0|Demodulator stream on=1
  write: "integer"
MODS/0/SIDEBANDS kind=116 order=10
  short: "Group of sideband nodes."
MODS/0/SIDEBANDS/0 kind=117 order=1
MODS/0/SIDEBANDS/0/MODE kind=118 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Sideband selector."
  values: Off=0|C + M=1|C - M=2
  write: "integer"
MODS/0/SIDEBANDS/0/INPUTSELECT kind=119 order=2 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Signal Input for the sideband demodulation."
  values: Sig In 1=0|Sig In 2=1
  write: "integer"
MODS/0/SIDEBANDS/0/ORDER kind=120 order=3 precision=0
  default: 4
  from: 1
  read: "integer"
  setting: true
  short: "Filter order for sideband demodulation."
  to: 8
  unit: "Order"
  values: 6 dB/oct slope=1|12 dB/oct slope=2|18 dB/oct slope=3|24 dB/oct slope=4|30 dB/oct slope=5|36 dB/oct slope=6|42 dB/oct slope=7|48 dB/oct slope=8
  write: "integer"
MODS/0/SIDEBANDS/0/TIMECONSTANT kind=121 order=4 precision=8
  detailed: "The time constant is set for each stage of the low-pass filter. The total time constant and bandwidth depends on the selected order."
  precision: 8
  read: "double"
  setting: true
  short: "Sets the time constant of the sideband low-pass filter."
  unit: "s"
  write: "double"
MODS/0/SIDEBANDS/0/PHASESHIFT kind=124 order=7 precision=4
  default: 0
  from: -180
  precision: 4
  read: "double"
  setting: true
  short: "The phase shift of the sideband demodulator."
  to: 180
  unit: "deg"
  write: "double"
MODS/0/SIDEBANDS/0/OSCSELECT kind=122 order=5 precision=0
  read: "integer"
  setting: true
  short: "Index of the oscillator used to demodulate the signal."
  unit: "Index"
  write: "integer"
MODS/0/SIDEBANDS/0/HARMONIC kind=123 order=6 precision=0
  default: 1
  detailed: "Selecting 1 chooses the fundamental frequency."
  from: 1
  read: "integer"
  setting: true
  short: "Harmonic of the sideband frequency."
  to: 1023
  unit: "Harmonic"
  write: "integer"
MODS/0/SIDEBANDS/0/AMPLITUDE kind=126 order=9 precision=4
  detailed: "Multiply this value with the range setting to obtain voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Fraction of the output range added to the output signal."
  to: 1
  unit: "Gain"
  write: "double"
MODS/0/SIDEBANDS/0/ENABLE kind=125 order=8 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Enables the sideband data stream."
  unit: "Boolean"
  values: Demodulator stream off=0|Demodulator stream on=1
  write: "integer"
MODS/0/SIDEBANDS/1 kind=117 order=1
MODS/0/SIDEBANDS/1/MODE kind=118 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Sideband selector."
  values: Off=0|C + M=1|C - M=2
  write: "integer"
MODS/0/SIDEBANDS/1/INPUTSELECT kind=119 order=2 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Signal Input for the sideband demodulation."
  values: Sig In 1=0|Sig In 2=1
  write: "integer"
MODS/0/SIDEBANDS/1/ORDER kind=120 order=3 precision=0
  default: 4
  from: 1
  read: "integer"
  setting: true
  short: "Filter order for sideband demodulation."
  to: 8
  unit: "Order"
  values: 6 dB/oct slope=1|12 dB/oct slope=2|18 dB/oct slope=3|24 dB/oct slope=4|30 dB/oct slope=5|36 dB/oct slope=6|42 dB/oct slope=7|48 dB/oct slope=8
  write: "integer"
MODS/0/SIDEBANDS/1/TIMECONSTANT kind=121 order=4 precision=8
  detailed: "The time constant is set for each stage of the low-pass filter. The total time constant and bandwidth depends on the selected order."
  precision: 8
  read: "double"
  setting: true
  short: "Sets the time constant of the sideband low-pass filter."
  unit: "s"
  write: "double"
MODS/0/SIDEBANDS/1/PHASESHIFT kind=124 order=7 precision=4
  default: 0
  from: -180
  precision: 4
  read: "double"
  setting: true
  short: "The phase shift of the sideband demodulator."
  to: 180
  unit: "deg"
  write: "double"
MODS/0/SIDEBANDS/1/OSCSELECT kind=122 order=5 precision=0
  read: "integer"
  setting: true
  short: "Index of the oscillator used to demodulate the signal."
  unit: "Index"
  write: "integer"
MODS/0/SIDEBANDS/1/HARMONIC kind=123 order=6 precision=0
  default: 1
  detailed: "Selecting 1 chooses the fundamental frequency."
  from: 1
  read: "integer"
  setting: true
  short: "Harmonic of the sideband frequency."
  to: 1023
  unit: "Harmonic"
  write: "integer"
MODS/0/SIDEBANDS/1/AMPLITUDE kind=126 order=9 precision=4
  detailed: "Multiply this value with the range setting to obtain voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Fraction of the output range added to the output signal."
  to: 1
  unit: "Gain"
  write: "double"
MODS/0/SIDEBANDS/1/ENABLE kind=125 order=8 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Enables the sideband data stream."
  unit: "Boolean"
  values: Demodulator stream off=0|Demodulator stream on=1
  write: "integer"
MODS/0/SAMPLE kind=130 order=14 precision=0
  read: "Demodulator sample"
  short: "Modulation Samples."
  stream: "Demodulator sample"
)";

TEST_F(ModsTest, GoldenListingOfOneModulator) {
    // One modulator is enough, as the listing starts at MODS/0. The assertion stops the test
    // before findNode()'s result is dereferenced for a tree that was not built.
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    std::ostringstream out;
    // The walk starts below the group root, so the properties of MODS itself are not covered. The
    // path given here is the prefix of every node line and has to match the golden text.
    listNode(out, *findNode(device, "MODS/0"), "MODS/0");
    // The SIDEBANDS/0 and SIDEBANDS/1 subtrees have the same kinds, order indices and properties,
    // so a change to their node table has to be made twice in the golden text.
    EXPECT_EQ(out.str(), kGoldenListing);
}

}  // namespace
}  // namespace trlab::testing
