// The MODS group: the tree of one modulator against its golden listing, the build's counts
// and refusals, the handler-backed settings, the raw views of the mode register, the register
// rebuilt from the handler's state, and a mode set right after bring-up that the first read
// of the register must not undo.
#include "nodegroups/modulation/mods.h"

#include <gtest/gtest.h>

#include <array>
#include <iomanip>
#include <limits>
#include <sstream>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "modules/handlers/mod_bessel_table.h"
#include "modules/handlers/mod_mode_encoding.h"
#include "modules/recording_node_wrapper.h"
#include "modules/server_module_base.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/modulation/mods_raw_nodes.h"
#include "nodegroups/modulation/mods_siblings.h"
#include "tree/dispatcher_tree.h"

namespace trlab::testing {
namespace {

// Drives a MODS group on a simulated device through node paths and checks three outlets: the
// replies queued to the client, the shadow bytes and row state held in the device state, and the
// register writes a poll sends. Setter helpers drain the reply queue, send one request, drain
// again and return the reply tagged as the answer, leaving the whole batch in a shared member so
// that a test can look for notices. The device's side is played by handing register bytes in at a
// modulator's address. A group has to be built before a path or endpoint id can be looked up, and
// the steps inside a test build on the state left by the ones before.
constexpr std::uint32_t kModsBase = 0x6000;
// Distance between the register blocks of neighbouring modulators. With the mode register 4 bytes
// into a block, modulator 1 has its own at 0x6000 + 0x20 + 4 = 0x6024, and its 16 bytes end at
// 0x6034, still inside the block.
constexpr std::uint32_t kModsStride = 0x20;

// Fixture that leaves the building to the test, so that refused and odd-sized builds can be tried
// as well as good ones. Helpers that take a modulator index and a leaf name work on the tree of
// the latest build.
class ModsTest : public GroupFixture {
  protected:
    // Builds the group from the given number of ranges with the same instance count in each, and
    // returns the result unchecked so that a test can expect a refusal. The replies are drained
    // after the build, so later notices belong to the test's own steps.
    QXResult_enum buildMods(std::uint32_t count = 2, std::uint32_t ranges = 1) {
        std::vector<RangeSpec> specs(ranges, RangeSpec{kModsBase, count, kModsStride});
        for (std::uint32_t i = 1; i < ranges; ++i) {
            // The ranges start as copies of one spec, so all but the first are moved apart: with
            // two ranges of two modulators, the first covers 0x6000 to 0x6040 and the second
            // starts at 0x7000. A refusal is then due to the number of ranges and not to an
            // overlap.
            specs[i].base = kModsBase + 0x1000 * i;
        }
        const QXResult_enum result = build<NodeDefs::KT5::Mods>(createModsEPs, specs, "MODS    ");
        drainReplies(device);
        return result;
    }
    static std::string path(std::uint32_t n, const std::string& leaf) {
        return "MODS/" + std::to_string(n) + "/" + leaf;
    }
    int epId(std::uint32_t n, const std::string& leaf) { return epIdAt(device, path(n, leaf)); }
    DeviceState& state() { return *device.deviceState; }

    // Picks the answer to the helper's own request out of a batch by its tag 7, passing over
    // notices that were queued before or after it. When there is none, it records a failure
    // without ending the test and returns an empty Reply, so the check that follows may fail as
    // well.
    static Reply tagged(const std::vector<Reply>& replies) {
        for (const Reply& r : replies) {
            if (r.header.tagA == 7) {
                return r;
            }
        }
        ADD_FAILURE() << "no reply to the request";
        return {};
    }
    // Notifications (tags 0 and 0xFFFF) in order, by EPId, with their integer or double.
    struct Notice {
        int epId;
        Reply reply;
    };
    // Keeps the queue's order, which lets tests check which endpoint was told first by indexing
    // the result. The answer to a request carries another tag and is left out, so an empty result
    // means that nobody but the requester was told.
    static std::vector<Notice> notices(const std::vector<Reply>& replies) {
        std::vector<Notice> found;
        for (const Reply& r : replies) {
            if (r.header.tagA == 0 && r.header.tagB == 0xFFFF) {
                found.push_back({static_cast<int>(r.header.epId), r});
            }
        }
        return found;
    }
    // Returns the value echoed by the device, which may differ from the one written because the
    // handler can clamp or refuse it: writing 0 to CARRIER/HARMONIC returns 1. The result code is
    // expected to be a success, so a write that should fail has to go through setInteger directly.
    std::int64_t setInt(std::uint32_t n, const std::string& leaf, std::int64_t value) {
        // Empties the queue first, or an older reply with the same tag could be taken for the echo
        // of this write.
        drainReplies(device);
        EXPECT_EQ(setInteger(device, path(n, leaf), value), QX_SUCCESS) << leaf;
        last = drainReplies(device);
        return tagged(last).integer();
    }
    // Counterpart of setInt for leaves that answer with a double; the echo is read with number(),
    // so it does not suit integer leaves such as ORDER.
    double setReal(std::uint32_t n, const std::string& leaf, double value) {
        drainReplies(device);
        EXPECT_EQ(setDouble(device, path(n, leaf), value), QX_SUCCESS) << leaf;
        last = drainReplies(device);
        return tagged(last).number();
    }
    // Reads a leaf without touching the batch kept from the last write, so a test may call it
    // between a write and the check of that write's notices. Replies still waiting in the queue
    // are dropped.
    Reply get(std::uint32_t n, const std::string& leaf) {
        drainReplies(device);
        EXPECT_EQ(getNode(device, path(n, leaf)), QX_SUCCESS) << leaf;
        return tagged(drainReplies(device));
    }
    // Reads the mode register from the shadow of RAWFMCOEFF, the endpoint that spans all four
    // words of it. Word 0 carries the coefficient and words 1 to 3 select the mode row. This is
    // the state held in memory, whether or not a poll has sent it yet.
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
        // Forgets the operations recorded so far, so that a write found below was made by this
        // poll. If the poll writes the register more than once, the last write is the one
        // returned.
        device.ops.clear();
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        const auto writes = writesAt(kModsBase + n * kModsStride + 4);
        return writes.empty() ? std::vector<std::uint8_t>{} : writes.back().data;
    }
    // Plays the device's side: encodes the words as little-endian bytes and delivers them at the
    // absolute address of modulator n's mode register. It is the opposite direction to
    // polledRegister, which looks at what goes out.
    QXResult_enum deliverRegister(std::uint32_t n, const std::array<std::uint32_t, 4>& words) {
        std::uint8_t bytes[16];
        for (std::size_t i = 0; i < 4; ++i) {
            writeLE<std::uint32_t>(bytes + 4 * i, words[i]);
        }
        return DeviceStateUpdateRegisters(device, kModsBase + n * kModsStride + 4, 16, bytes);
    }
    // Returns to the state before any build, so that one test can build several times. Endpoint
    // ids and node pointers fetched earlier belong to the destroyed state and have to be looked up
    // again.
    void restart() {
        DeviceStateDestroy(device);
        device.modules.clear();
        SetUp();
    }

    // All replies drained after the latest setInt or setReal, echo and notices together. The next
    // of these calls overwrites it; get does not.
    std::vector<Reply> last;
};

// Turns a property into text by the position of its alternative in the NodeProperty variant, so
// reordering the alternatives there means reordering the cases here. The text also shows the type:
// an integer zero prints as 0, a double zero as 0d, and strings are quoted.
std::string propertyText(const NodeProperty& p) {
    std::ostringstream out;
    switch (p.index()) {
        case 0:
            out << std::get<std::int64_t>(p);
            break;
        case 1:
            // Seventeen significant digits tell any two different doubles apart, which is why the
            // golden listing has 12.566179999999999d and not a rounded number.
            out << std::setprecision(17) << std::get<double>(p) << "d";
            break;
        case 2:
            out << (std::get<bool>(p) ? "true" : "false");
            break;
        case 3:
            out << '"' << std::get<std::string>(p) << '"';
            break;
        case 4: {
            const NodeOptionList& list = std::get<NodeOptionList>(p);
            for (std::uint64_t i = 0; i < list.count; ++i) {
                // Options are joined as text=value with a bar between them and none before the
                // first, as in Both=0|Upper=1|Lower=2.
                out << (i ? "|" : "") << list.first[i].text << "=" << list.first[i].value;
            }
            break;
        }
        default:
            // An alternative without a case of its own prints a question mark, so it shows up as a
            // difference from the golden text instead of vanishing.
            out << "?";
    }
    return out.str();
}

// Walks the tree depth first: the node's own line, its properties, then its children in the order
// the tree stores them. They are not sorted by order index, so RAWMODE with order 11 is listed
// before ENABLE with order 1. The path is passed down because the walk takes just the last part
// from a child's name.
void listNode(std::ostringstream& out, const TreeNode& node, const std::string& path) {
    out << path << " kind=" << node.kind() << " order=" << node.orderIndex();
    // Group nodes such as CARRIER have no endpoint, so their line ends after the order index.
    if (node.endpoint()) {
        out << " precision=" << node.endpoint()->precision;
    }
    out << "\n";
    for (const auto& [key, value] : node.properties()) {
        out << "  " << key << ": " << propertyText(value) << "\n";
    }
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

// Compares the whole text at once, so a changed property, a moved child or a different endpoint
// precision fails the test. The root path passed in has to be MODS/0, since it is the prefix of
// every node line in the golden text, and both texts end with a line break.
TEST_F(ModsTest, GoldenListingOfOneModulator) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    std::ostringstream out;
    listNode(out, *findNode(device, "MODS/0"), "MODS/0");
    EXPECT_EQ(out.str(), kGoldenListing);
}

TEST_F(ModsTest, BuildCountsAndRefusals) {
    // Two ranges are refused as a whole: the checks below want no node, no counted modulator and
    // no handler left behind from the first range.
    EXPECT_EQ(buildMods(2, 2), QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_EQ(state().modCount, 0u);
    EXPECT_TRUE(device.modules.empty());

    restart();
    // Zero instances is a valid build, unlike two ranges: it succeeds and leaves the group empty.
    // The Bessel table can be used all the same, with 2.4 as its last grid point.
    ASSERT_EQ(buildMods(0), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_TRUE(device.modules.empty());
    EXPECT_EQ(modsBesselTable().indexGrid[kModsBesselEntries - 1], 2.4);

    // Only eight modulators have mode and sample slots: the rest are logged and left out.
    restart();
    // Has to exist before the build, because the message about the ten instances is logged during
    // it.
    LogCapture log;
    ASSERT_EQ(buildMods(10), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 8u);
    EXPECT_EQ(state().modCount, 8u);
    EXPECT_EQ(device.modules.size(), 8u);
    EXPECT_TRUE(log.contains("MODS announces 10 instances"));
    for (std::uint32_t n = 0; n < 8; ++n) {
        // Checks that the slots are not mixed up: slot n must name the SAMPLE endpoint of
        // modulator n, and enabling modulator n in its starting AM mode must set row 1 in its own
        // slot.
        EXPECT_EQ(state().modSampleEPId[n], epId(n, "SAMPLE"));
        EXPECT_EQ(setInt(n, "ENABLE", 1), 1);
        EXPECT_EQ(state().modModeRow[n], 1) << n;
    }
}

TEST_F(ModsTest, RegisterMapHoldsOnlyTheModeRegister) {
    ASSERT_EQ(buildMods(2), QX_SUCCESS);
    struct Place {
        const char* leaf;
        int offset;
        int size;
        std::size_t shadow;
    };
    // Only RAWFMCOEFF has an offset and a size in the device's registers. The shadow is separate
    // from that: SAMPLE has no register but keeps 208 bytes, of which a get returns the first 64,
    // while RAWMODE and RAWSIDEBAND have no bytes at all and are views of the mode register.
    const Place places[] = {{"RAWFMCOEFF", 4, 16, 16}, {"RAWMODE", 0, 0, 0},
                            {"RAWSIDEBAND", 0, 0, 0},  {"SAMPLE", 0, 0, 208},
                            {"ENABLE", 0, 0, 0},       {"INDEX", 0, 0, 8},
                            {"OUTPUT", 0, 0, 4}};
    for (const Place& p : places) {
        const auto ep = DeviceStateEPNodesGet(state().epNodes, epId(1, p.leaf));
        EXPECT_EQ(ep->instance, 1) << p.leaf;
        EXPECT_EQ(ep->offset, p.offset) << p.leaf;
        EXPECT_EQ(ep->size, p.size) << p.leaf;
        EXPECT_EQ(ep->bytes.size(), p.shadow) << p.leaf;
        // Uses the first letter as a shortcut: the raw leaves and SAMPLE must have a row, while
        // ENABLE, INDEX and OUTPUT must not. It holds for the leaves in this table only; a path
        // starting with SIDEBANDS would also count as an S.
        EXPECT_EQ(ep->row >= 0, p.leaf[0] == 'R' || p.leaf[0] == 'S') << p.leaf;
    }
    // Sideband endpoints carry their sideband, not their modulator.
    EXPECT_EQ(DeviceStateEPNodesGet(state().epNodes, epId(0, "SIDEBANDS/1/MODE"))->instance, 1);
    // The two checks cross the indices, sideband 1 of modulator 0 and sideband 0 of modulator 1,
    // so an endpoint that carried its modulator's index would fail both.
    EXPECT_EQ(DeviceStateEPNodesGet(state().epNodes, epId(1, "SIDEBANDS/0/MODE"))->instance, 0);
    // Every endpoint but SAMPLE follows exactly its modulator's handler.
    const auto amplitude = DeviceStateEPNodesGet(state().epNodes, epId(1, "SIDEBANDS/1/AMPLITUDE"));
    // Ends the test here if the list is not exactly one long, since the next line reads its first
    // element.
    ASSERT_EQ(amplitude->modules.size(), 1u);
    EXPECT_EQ(amplitude->modules[0]->instanceIndex(), 1u);
    EXPECT_TRUE(DeviceStateEPNodesGet(state().epNodes, epId(1, "SAMPLE"))->modules.empty());
}

// The starting values come from the handler and not from the default property in the tree:
// CARRIER/ORDER lists 4 as its default but starts at 3, and OUTPUT lists 0 but starts at 1 for
// modulator 0 and at 2 for modulator 1.
TEST_F(ModsTest, SettingsStartAtTheHandlersValues) {
    ASSERT_EQ(buildMods(2), QX_SUCCESS);
    struct Start {
        std::uint32_t n;
        const char* leaf;
        double value;
    };
    const Start starts[] = {
        {0, "OUTPUT", 1},
        {1, "OUTPUT", 2},
        {0, "ENABLE", 0},
        {0, "MODE", 0},
        {0, "INDEX", 0.1},
        {0, "FREQDEV", 0.0},
        {1, "CARRIER/INPUTSELECT", 1},
        {0, "CARRIER/ORDER", 3},
        {0, "CARRIER/TIMECONSTANT", 0.01016},
        {0, "CARRIER/HARMONIC", 1},
        {0, "CARRIER/AMPLITUDE", 0.1},
        {0, "SIDEBANDS/0/MODE", 1},
        {0, "SIDEBANDS/1/MODE", 2},
        {1, "SIDEBANDS/1/OSCSELECT", 1},
        {0, "SIDEBANDS/0/AMPLITUDE", 0.005},
        {0, "RAWMODE", -1},
        {0, "RAWSIDEBAND", 0},
        {0, "RAWFMCOEFF", 0.0},
    };
    for (const Start& s : starts) {
        const Reply r = get(s.n, s.leaf);
        // The reply's own value type decides how it is decoded, so integer and double leaves can
        // share one table. The comparison is exact, which means that a value like 0.01016 must
        // come back without any rounding.
        const double value = r.header.valueType == QX_VALUE_TYPE_DOUBLE
                                 ? r.number()
                                 : static_cast<double>(r.integer());
        EXPECT_EQ(value, s.value) << s.n << " " << s.leaf;
        EXPECT_EQ(r.header.replyFlag, QX_REPLY_TO_REQUESTER);
    }
    // A get of SAMPLE before any result answers zeros.
    const Reply sample = get(0, "SAMPLE");
    EXPECT_EQ(sample.header.valueType, QX_VALUE_TYPE_DEMOD_SAMPLE);
    EXPECT_EQ(sample.value, std::vector<std::uint8_t>(64, 0));
}

TEST_F(ModsTest, WritesEchoWhatTheHandlerKeeps) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    // The harmonic has a lower limit of 1, so a written 0 is raised to 1. The echo and a later get
    // must agree on the kept value.
    EXPECT_EQ(setInt(0, "CARRIER/HARMONIC", 0), 1);
    EXPECT_EQ(get(0, "CARRIER/HARMONIC").integer(), 1);
    // In AM the sideband modes stay as they are.
    EXPECT_EQ(setInt(0, "SIDEBANDS/0/MODE", 2), 1);
    // Outside manual mode the two sidebands follow each other: the other one is notified.
    const int other = epId(0, "SIDEBANDS/1/OSCSELECT");
    EXPECT_EQ(setInt(0, "SIDEBANDS/0/OSCSELECT", 2), 2);
    const auto told = notices(last);
    // Exactly one notice: the written endpoint is answered by its echo and gets no notice of its
    // own.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].epId, other);
    EXPECT_EQ(told[0].reply.integer(), 2);
    EXPECT_EQ(get(0, "SIDEBANDS/1/OSCSELECT").integer(), 2);
    // In manual mode only the written one changes.
    EXPECT_EQ(setInt(0, "MODE", 2), 2);
    EXPECT_EQ(setInt(0, "SIDEBANDS/1/OSCSELECT", 3), 3);
    EXPECT_TRUE(notices(last).empty());
    EXPECT_EQ(get(0, "SIDEBANDS/0/OSCSELECT").integer(), 2);
    EXPECT_NEAR(setReal(0, "SIDEBANDS/0/AMPLITUDE", 0.25), 0.25, 1e-15);
}

// Follows one modulator through AM, FM, manual and off, checking at each stage that the register
// words and the mode row agree. Word 3 is 8 for AM, 12 for FM, 40 for manual with sideband modes 2
// and 0, and 4 for off.
TEST_F(ModsTest, ModeRegisterFollowsTheHandlersState) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    const int rawMode = epId(0, "RAWMODE");
    const int rawSideband = epId(0, "RAWSIDEBAND");
    // Enabling in AM: words 1, 2, 8; RAWMODE 0 and RAWSIDEBAND 1 are notified.
    EXPECT_EQ(setInt(0, "ENABLE", 1), 1);
    auto told = notices(last);
    // A lower bound, because just the first two notices and their order matter when enabling.
    // Disabling is checked more strictly below, with exactly two.
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[0].epId, rawMode);
    EXPECT_EQ(told[0].reply.integer(), 0);
    EXPECT_EQ(told[1].epId, rawSideband);
    EXPECT_EQ(told[1].reply.integer(), 1);
    EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 1, 2, 8}));
    EXPECT_EQ(state().modModeRow[0], 1);
    // The rebuilt register reaches the device with the next poll, as one write of all 16 bytes
    // with the low byte of each word first.
    EXPECT_EQ(polledRegister(0),
              std::vector<std::uint8_t>({0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(get(0, "ENABLE").integer(), 1);
    // FM: words 1, 2, 12. Manual with sideband modes (2, 0): row 9, words 2, 0, 40.
    EXPECT_EQ(setInt(0, "MODE", 1), 1);
    EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 1, 2, 12}));
    EXPECT_EQ(state().modModeRow[0], 2);
    // Manual mode has to be set before the sideband modes, since a sideband mode written in AM is
    // not taken over.
    EXPECT_EQ(setInt(0, "MODE", 2), 2);
    EXPECT_EQ(setInt(0, "SIDEBANDS/0/MODE", 2), 2);
    EXPECT_EQ(setInt(0, "SIDEBANDS/1/MODE", 0), 0);
    EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 2, 0, 40}));
    EXPECT_EQ(state().modModeRow[0], 9);
    // Disabling: 0, 0, 4 and RAWMODE -1; the raw sideband keeps its value.
    EXPECT_EQ(setInt(0, "ENABLE", 0), 0);
    EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 0, 0, 4}));
    EXPECT_EQ(state().modModeRow[0], 0);
    told = notices(last);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].epId, rawMode);
    EXPECT_EQ(told[0].reply.integer(), -1);
    EXPECT_EQ(told[1].epId, rawSideband);
    EXPECT_EQ(told[1].reply.integer(), 0);
}

// A raw write replaces one half of the current pair of raw mode and raw sideband and looks for a
// table row with the new pair; without one the modulator goes to off. The steps therefore depend
// on their order. FM needs sideband 1, so from off it is reached through manual: mode 2 gives row
// 6, sideband 1 gives row 3, and mode 1 then gives row 2.
TEST_F(ModsTest, RawWritesChooseRowsFromTheTable) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    struct Step {
        const char* leaf;
        std::int64_t value;
        std::int64_t echo;
        int row;
    };
    const Step steps[] = {
        {"RAWMODE", 1, -1, 0},       // FM wants sideband 1; from "off" (sideband 0) no row
        {"RAWSIDEBAND", 5, 0, 0},    // "off" matches any sideband and stays
        {"RAWMODE", 2, 2, 6},        // manual OFF && OFF
        {"RAWSIDEBAND", 1, 1, 3},    // manual C + M && C - M
        {"RAWMODE", 1, 1, 2},        // FM
        {"RAWMODE", 0, 0, 1},        // AM
        {"RAWSIDEBAND", 2, 0, 0},    // AM has no sideband 2: off
        {"RAWMODE", 7, 2, 6},        // clamped to manual; sideband 0
        {"RAWSIDEBAND", 12, 8, 11},  // clamped to 8: C - M && C - M
        {"RAWSIDEBAND", -3, 0, 6},   // clamped to 0
        {"RAWMODE", -5, -1, 0},      // clamped to off
    };
    for (const Step& s : steps) {
        EXPECT_EQ(setInt(0, s.leaf, s.value), s.echo) << s.leaf << " " << s.value;
        EXPECT_EQ(state().modModeRow[0], s.row) << s.leaf << " " << s.value;
        // Turning a row into its register block and back must give the same row, otherwise a block
        // read back from the device would be shown as another mode than the one written.
        EXPECT_EQ(modsModeRowOfBlock(modsModeBlockOfRow(static_cast<std::size_t>(s.row))),
                  static_cast<std::size_t>(s.row));
    }
    // The handler is told the register's raw mode and sideband.
    EXPECT_EQ(setInt(0, "RAWMODE", 2), 2);
    EXPECT_EQ(setInt(0, "RAWSIDEBAND", 1), 1);
    EXPECT_EQ(setInt(0, "RAWMODE", 1), 1);
    EXPECT_TRUE(notices(last).empty());
    // With one modulator built, the front module is its handler. Both parameters must read 1,
    // since the register now holds raw mode 1 with sideband 1.
    ServerModuleBase& handler = serverModule(*device.modules.front());
    EXPECT_EQ(handler.getParamInt64(100, 0).second, 1);
    EXPECT_EQ(handler.getParamInt64(102, 0).second, 1);
    // A coefficient write keeps no coefficient.
    EXPECT_EQ(setReal(0, "RAWFMCOEFF", 3.0), 0.0);
}

TEST_F(ModsTest, DeviceDeliveriesOfTheModeRegister) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);  // the first read goes out
    const int fmCoeff = epId(0, "RAWFMCOEFF");
    // Word 0 of -100: the magnitude counts; notified once.
    ASSERT_EQ(deliverRegister(0, {static_cast<std::uint32_t>(-100), 0, 0, 4}), QX_SUCCESS);
    auto told = notices(drainReplies(device));
    // One notice is enough here: words 1 to 3 are 0, 0 and 4, the off row the modulator is already
    // in, so the coefficient is all that changes.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].epId, fmCoeff);
    EXPECT_DOUBLE_EQ(told[0].reply.number(), 0.009587306778381294);
    EXPECT_DOUBLE_EQ(get(0, "RAWFMCOEFF").number(), 0.009587306778381294);
    // The same block again brings no news, so nothing is notified.
    ASSERT_EQ(deliverRegister(0, {static_cast<std::uint32_t>(-100), 0, 0, 4}), QX_SUCCESS);
    EXPECT_TRUE(notices(drainReplies(device)).empty());
    // A later RAWFMCOEFF write echoes 0.0 and sends no further notice of it.
    EXPECT_EQ(setReal(0, "RAWFMCOEFF", 3.0), 0.0);
    EXPECT_TRUE(notices(last).empty());
    // FM from the device, then key words that match no row: read as off.
    ASSERT_EQ(deliverRegister(0, {0, 1, 2, 12}), QX_SUCCESS);
    EXPECT_EQ(state().modModeRow[0], 2);
    EXPECT_EQ(get(0, "RAWMODE").integer(), 1);
    // Words 1 and 2 still fit FM, but 99 in word 3 fits no row. A partial match does not count, so
    // the modulator is read as off and its raw sideband as 0.
    ASSERT_EQ(deliverRegister(0, {0, 1, 2, 99}), QX_SUCCESS);
    EXPECT_EQ(state().modModeRow[0], 0);
    EXPECT_EQ(get(0, "RAWMODE").integer(), -1);
    EXPECT_EQ(get(0, "RAWSIDEBAND").integer(), 0);
    // A short delivery is refused and changes nothing.
    std::uint8_t shortBlock[8] = {};
    // Calls the endpoint's update function directly, because deliverRegister can only send the
    // full 16 bytes and half a register is wanted here.
    EXPECT_NE(ModsRawFMCoeffUpdateData(device, DeviceStateEPNodesGet(state().epNodes, fmCoeff),
                                       shortBlock, 8),
              QX_SUCCESS);
}

// Enabling a modulator before the first read of its register is answered: the answer shows
// the register before the write and must not switch the modulator off again.
TEST_F(ModsTest, EnableRightAfterBringUpSurvivesTheFirstRead) {
    // Covers both orders: enabling before any poll has run, and enabling when the first poll has
    // already sent the read and its answer is still due.
    for (const bool readSent : {false, true}) {
        restart();
        ASSERT_EQ(buildMods(1), QX_SUCCESS);
        if (readSent) {
            ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        }
        EXPECT_EQ(setInt(0, "ENABLE", 1), 1);
        const std::vector<std::uint8_t> sent = polledRegister(0);
        ASSERT_EQ(sent.size(), 16u) << readSent;
        // Byte 12 starts word 3, where 8 stands for AM, so the poll must send the enabled state
        // even though the first read has not been answered.
        EXPECT_EQ(readLE<std::uint32_t>(sent.data() + 12), 8u);
        // The instrument answers the read with the register as it was.
        ASSERT_EQ(deliverRegister(0, {0, 0, 0, 4}), QX_SUCCESS);
        EXPECT_EQ(state().modModeRow[0], 1) << readSent;
        EXPECT_EQ(get(0, "RAWMODE").integer(), 0) << readSent;
        EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 1, 2, 8}));
        // Later deliveries are taken as they come.
        ASSERT_EQ(deliverRegister(0, {0, 0, 0, 4}), QX_SUCCESS);
        EXPECT_EQ(state().modModeRow[0], 0);
    }
}

// The feature list is processed again and announces fewer modulators: the handler of an
// enabled modulator that is gone must not go on writing demodulators and mixer channels
// that no MODS/n/ENABLE can stop any more.
TEST_F(ModsTest, ARebuildWithFewerModulatorsDropsTheHandlersOfTheOnesGone) {
    ASSERT_EQ(buildMods(2), QX_SUCCESS);
    // Modulator 1 has to be running before the rebuild; a disabled one would give its leftover
    // handler nothing to write and the test would prove little.
    EXPECT_EQ(setInt(1, "ENABLE", 1), 1);
    EXPECT_EQ(state().modModeRow[1], 1);
    {
        // The tree stays locked while the group is looked up and cleared. The inner block releases
        // the lock before the rebuild starts.
        DispatcherTreeLocker locker(device.deviceState->tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<NodeDefs::KT5::Mods>(device, locker.getTree()->node);
        ASSERT_EQ(DeviceStateNodeGroupClear(device, group, locker.getTree()->node), QX_SUCCESS);
    }
    // A rebuild maps its range anew.
    ASSERT_EQ(build<NodeDefs::KT5::Mods>(createModsEPs, {{kModsBase + 0x10000, 1, kModsStride}},
                                         "MODS    "),
              QX_SUCCESS);
    ASSERT_EQ(device.modules.size(), 1u);
    EXPECT_EQ(device.modules[0]->instanceIndex(), 0u);
    // The slots of the missing modulator must be reset too: -1 for no SAMPLE endpoint and row 0
    // for off, even though it was enabled at row 1 when the group was cleared.
    EXPECT_EQ(state().modSampleEPId[1], -1);
    EXPECT_EQ(state().modModeRow[1], 0);

    std::vector<NodeWrite> writes;
    for (const auto& module : device.modules) {
        // Swaps the handler's nodes for recording ones, so that updateDeviceNodes puts whatever it
        // writes into the list. The one handler left belongs to a new, disabled modulator and must
        // write nothing.
        module->setNodeWrapperMap(recordingMap(module->getNodePaths(), writes));
        module->updateDeviceNodes();
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(writes.empty()) << writes.front().path;
}

TEST_F(ModsTest, PublishingToASiblingSkipsEqualValuesAndNaN) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    const auto enable = DeviceStateEPNodesGet(state().epNodes, epId(0, "ENABLE"));
    const auto index = DeviceStateEPNodesGet(state().epNodes, epId(0, "INDEX"));
    struct Case {
        double value;
        std::size_t notices;
        double held;
    };
    // The cases run in this order on one shadow, which starts at the handler's 0.1. Publishing 0.1
    // is silent, 0.7 is stored and notified once, NaN is neither stored nor notified, and the
    // final 0.7 is silent again because NaN did not replace it.
    const Case cases[] = {{0.1, 0, 0.1},
                          {0.7, 1, 0.7},
                          {std::numeric_limits<double>::quiet_NaN(), 0, 0.7},
                          {0.7, 0, 0.7}};
    for (const Case& c : cases) {
        drainReplies(device);
        EXPECT_EQ(publishModsSiblingDouble(device, *enable, kModsSlotIndex, c.value), QX_SUCCESS);
        EXPECT_EQ(notices(drainReplies(device)).size(), c.notices) << c.value;
        EXPECT_EQ(readLE<double>(index->bytes.data()), c.held) << c.value;
    }
    // A negative integer never equals the zero-extended shadow: it is notified every time.
    for (int i = 0; i < 2; ++i) {
        // Kept in a four-byte shadow, -1 reads back as 4294967295 and so differs from -1 on the
        // second pass too. The loop runs twice to show this, since an equal value would be silent
        // the second time.
        EXPECT_EQ(publishModsSiblingInteger(device, *enable, kModsSlotSidebandMode, -1),
                  QX_SUCCESS);
        EXPECT_EQ(notices(drainReplies(device)).size(), 1u);
    }
    // A slot past the table or a raw endpoint's short table: nothing.
    EXPECT_EQ(publishModsSiblingInteger(device, *enable, 40, 1), QX_SUCCESS);
    EXPECT_TRUE(notices(drainReplies(device)).empty());
}

TEST_F(ModsTest, AFullReplyFifoLosesTheEchoButNotTheChange) {
    ASSERT_EQ(buildMods(1), QX_SUCCESS);
    // Enabled first so that the mode change shows in the register: a disabled modulator would stay
    // in row 0 whatever its mode.
    EXPECT_EQ(setInt(0, "ENABLE", 1), 1);
    QXResult_enum filled = QX_SUCCESS;
    // Fills the reply queue with answers that nobody drains, until a get reports something other
    // than success. The bound keeps the loop finite if the queue never fills.
    for (int i = 0; i < 1000000 && filled == QX_SUCCESS; ++i) {
        filled = getNode(device, path(0, "OUTPUT"));
    }
    ASSERT_EQ(filled, QX_WARNING_OVERFLOW);
    // Uses setInteger and not setInt, which would drain the queue first and so make room for the
    // echo. The overflow code reports the lost reply, not a refused write.
    EXPECT_EQ(setInteger(device, path(0, "MODE"), 1), QX_WARNING_OVERFLOW);
    // Makes room again, or the get below could not be answered either.
    drainReplies(device);
    // The handler has the new mode and the register was rebuilt after the lost echo.
    EXPECT_EQ(get(0, "MODE").integer(), 1);
    EXPECT_EQ(state().modModeRow[0], 2);
    EXPECT_EQ(registerWords(0), (std::array<std::uint32_t, 4>{0, 1, 2, 12}));
}

}  // namespace
}  // namespace trlab::testing
