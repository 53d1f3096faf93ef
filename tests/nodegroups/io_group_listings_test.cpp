// The trees of the scope, signal-input, signal-output, aux-input, aux-output and DIO groups
// against golden listings taken from their node tables: names, order, kinds, order indices,
// endpoint precisions, every description text, unit, range, default and option table, so a
// slip in any of them (a changed letter, an integer "from" where a double belongs) fails.
#include <gtest/gtest.h>

#include "device/bringup/group_roots.h"
#include "nodegroups/auxiliary_io/auxins.h"
#include "nodegroups/auxiliary_io/auxouts.h"
#include "nodegroups/auxiliary_io/dios.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/node_listing.h"
#include "nodegroups/signal_io/scopes.h"
#include "nodegroups/signal_io/sigins.h"
#include "nodegroups/signal_io/sigouts.h"

namespace trlab::testing {
namespace {

// A test builds one group in the fixture's device and compares the text of the resulting tree with
// a golden string. build() leaves the new root in groupRoot and groupListing() renders that root,
// so the build has to succeed first. The comparison covers the whole string: a node that is added,
// dropped or moved breaks it just as a changed value does. A deliberate change to a node table
// therefore needs the matching edit in the golden string.
class IoGroupListingsTest : public GroupFixture {
  protected:
    // The listing of the group root that the last build made, under its own name.
    std::string groupListing() {
        // A fatal ASSERT_NE would not compile here, because it returns void and this function
        // returns a string. The check records the failure and lets the function go on.
        EXPECT_NE(groupRoot, nullptr);
        // Guards the dereference after the non-fatal check. A null root gives an empty string,
        // which equals none of the golden listings, so the caller's comparison fails too.
        return groupRoot ? listing(*groupRoot, groupRoot->name()) : std::string();
    }
};

// A node's line gives path, kind and order index, plus a precision when it has an endpoint; its
// properties follow, sorted by key. A trailing d marks a double, so 0 and 0d are different values.
// Siblings stand in tree order, not by order index: WAVE with order 9 comes first and ENABLE with
// order 1 sixth. In this group a leaf's kind is 278 plus its order index, for example 278 + 8 =
// 286 for TIME.
constexpr const char* kScopesListing = R"--(SCOPES kind=277 order=15
  short: "Scope nodes."
SCOPES/0 kind=278 order=1
  short: "Nodes of a scope."
SCOPES/0/WAVE kind=287 order=9 precision=0
  read: "scope sample"
  short: "Samples of scope-waveforms."
  stream: "scope sample"
SCOPES/0/CHANNEL kind=280 order=2 precision=0
  default: 0
  from: 0
  read: "integer"
  setting: true
  short: "Selects the channel for which scope data should be provided."
  to: 3
  unit: "Index"
  values:
    0 "Signal Input 1"
    1 "Signal Input 2"
    2 "Signal Output 1"
    3 "Signal Output 2"
  write: "integer"
SCOPES/0/TIME kind=286 order=8 precision=0
  default: 0
  detailed: "Determines the decimation of the sample rate. The following formulas apply: span = 2^val * 10 us, sample rate = 210 MSamples/2^val "
  from: 0
  read: "integer"
  setting: true
  short: "Timescale of the scope wave (logarithmic decimation)."
  to: 7
  write: "integer"
SCOPES/0/BWLIMIT kind=282 order=4 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "The bandwidth-limit for the scope."
  unit: "Boolean"
  values:
    0 "BW-limit off"
    1 "BW-limit on"
  write: "integer"
SCOPES/0/TRIGCHANNEL kind=281 order=3 precision=0
  default: -1
  from: -2
  read: "integer"
  setting: true
  short: "Selects the channel which should be used as source for the scope's trigger."
  to: 13
  unit: "Index"
  values:
    -2 "Continuous"
    -1 "Off"
    0 "Signal Input 1"
    1 "Signal Input 2"
    2 "Signal Output 1"
    3 "Signal Output 2"
    4 "Oscillator 1 phase"
    5 "Oscillator 2 phase"
    6 "Oscillator 3 phase"
    7 "Oscillator 4 phase"
    8 "Oscillator 5 phase"
    9 "Oscillator 6 phase"
    10 "Oscillator 7 phase"
    11 "Oscillator 8 phase"
    12 "DIO 0"
    13 "DIO 1"
  write: "integer"
SCOPES/0/ENABLE kind=279 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Enables the scope."
  unit: "Boolean"
  values:
    0 "Scope off"
    1 "Scope on"
  write: "integer"
SCOPES/0/TRIGEDGE kind=283 order=5 precision=0
  default: 1
  read: "integer"
  setting: true
  short: "Selects whether the scope should trigger on rising or falling edge."
  values:
    0 "Falling edge"
    1 "Rising edge"
  write: "integer"
SCOPES/0/TRIGLEVEL kind=284 order=6 precision=0
  default: 0
  detailed: "Full scale is covered by min and max values"
  from: -32768
  read: "integer"
  setting: true
  short: "Level at which a trigger is raised."
  to: 32767
  unit: "LSB"
  write: "integer"
SCOPES/0/TRIGHOLDOFF kind=285 order=7 precision=3
  default: 0.25d
  from: 0d
  precision: 3
  read: "double"
  setting: true
  short: "Time to wait for re-arming the trigger after one occurred."
  to: 65.535d
  unit: "s"
  write: "double"
)--";

// The TIME text ends in a space before its closing quote, which must not be stripped. Its formulas
// give 10 us at 210 MSamples for 0, and 128 * 10 us = 1.28 ms at 210 / 128 = 1.64 MSamples for 7.
TEST_F(IoGroupListingsTest, Scopes) {
    // An entry in the braces is one register range: base address, number of items, stride. The
    // last argument is a range label of eight characters, so the two spaces after SCOPES belong to
    // it. ASSERT_EQ ends the test if the build is refused, as there would be no finished tree to
    // list.
    ASSERT_EQ(build<NodeDefs::KT5::Scopes>(createScopesEPs,
                                           {{0x8220, 1, 0x40}, {0x9221000, 1, 0x100}}, "SCOPES  "),
              QX_SUCCESS);
    // The left side is a std::string, so this compares characters, not pointers. The listing ends
    // with a newline, which is why the golden string closes on a line of its own.
    EXPECT_EQ(groupListing(), kScopesListing);
}

// The precision of RANGE appears twice: on the node's line it is the endpoint's, in the indented
// row it is the property. The two are separate values and both have to be 5. The switches have
// endpoint precision 0 and no such property.
constexpr const char* kSigInsListing = R"--(SIGINS kind=259 order=13
  short: "Signal Input nodes."
SIGINS/0 kind=260 order=1
  short: "Nodes of a signal input."
SIGINS/0/RANGE kind=261 order=1 precision=5
  default: 1.2d
  from: 0.0001d
  precision: 5
  read: "double"
  setting: true
  short: "Voltage range for the signal input."
  to: 2d
  unit: "V"
  write: "double"
SIGINS/0/AC kind=262 order=2 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Boolean value setting for AC coupling of the Signal Input."
  unit: "Boolean"
  values:
    0 "DC coupling"
    1 "AC coupling"
  write: "integer"
SIGINS/0/IMP50 kind=263 order=3 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Boolean value enabling 50 Ohm input impedance termination."
  unit: "Boolean"
  values:
    0 "High impedance"
    1 "50 Ohm impedance"
  write: "integer"
SIGINS/0/DIFF kind=264 order=4 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Boolean value switching differential input mode."
  unit: "Boolean"
  values:
    0 "Single-ended inputs"
    1 "Differential inputs"
  write: "integer"
)--";

// The label SIGINPUT belongs to the register range, while the listing starts with SIGINS because
// groupListing() takes the root's own name. The two differ and should not be brought into line.
TEST_F(IoGroupListingsTest, SigIns) {
    ASSERT_EQ(build<NodeDefs::KT5::SigIns>(createSigInsEPs, {{0x5000, 1, 0x40}}, "SIGINPUT"),
              QX_SUCCESS);
    EXPECT_EQ(groupListing(), kSigInsListing);
}

// One output whose mixer has eight channels, of which an old demodulator feature gives it
// channels 6 and 7: the channel nodes carry their mixer numbers.
constexpr const char* kSigOutsListing = R"--(SIGOUTS kind=265 order=14
  short: "Signal Output nodes."
SIGOUTS/0 kind=266 order=1
  short: "Nodes of a Signal Output."
SIGOUTS/0/ON kind=267 order=1 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Switches the output on and off."
  unit: "Boolean"
  values:
    0 "Output off"
    1 "Output on"
  write: "integer"
SIGOUTS/0/ADD kind=268 order=2 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Switches the output adder on and off."
  unit: "Boolean"
  values:
    0 "Adder off"
    1 "Adder on"
  write: "integer"
SIGOUTS/0/RANGE kind=269 order=3 precision=2
  default: 1d
  precision: 2
  read: "double"
  setting: true
  short: "Selects the output range for the Signal Output."
  unit: "V"
  values:
    0.01d "0.01 V range"
    0.1d "0.1 V range"
    1d "1 V range"
    10d "10 V range"
  write: "double"
SIGOUTS/0/OFFSET kind=270 order=4 precision=4
  default: 0d
  detailed: "Multiply this value with the range setting to obtain offset voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Offset added to the Signal Output."
  to: 1
  unit: "Gain"
  write: "double"
SIGOUTS/0/ENABLES kind=271 order=5
  short: "Switches for channels in the mixer."
SIGOUTS/0/ENABLES/6 kind=272 order=1 precision=0
  read: "integer"
  setting: true
  short: "Switches a channel in the mixer on and off."
  values:
    0 "Channel off (unconditionally)"
    1 "Channel on (unconditionally)"
    2 "Channel off (will be turned off on next change of sign from negative to positive)"
    3 "Channel on (will be turned on on next change of sign from negative to positive)"
  write: "integer"
SIGOUTS/0/ENABLES/7 kind=272 order=1 precision=0
  read: "integer"
  setting: true
  short: "Switches a channel in the mixer on and off."
  values:
    0 "Channel off (unconditionally)"
    1 "Channel on (unconditionally)"
    2 "Channel off (will be turned off on next change of sign from negative to positive)"
    3 "Channel on (will be turned on on next change of sign from negative to positive)"
  write: "integer"
SIGOUTS/0/AMPLITUDES kind=273 order=6
  short: "Amplitudes for channels in the mixer."
SIGOUTS/0/AMPLITUDES/6 kind=274 order=1 precision=4
  detailed: "Multiply this value with the range setting to obtain voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Fraction of the output range added to the output signal."
  to: 1
  unit: "Gain"
  write: "double"
SIGOUTS/0/AMPLITUDES/7 kind=274 order=1 precision=4
  detailed: "Multiply this value with the range setting to obtain voltage in V."
  from: -1
  precision: 4
  read: "double"
  setting: true
  short: "Fraction of the output range added to the output signal."
  to: 1
  unit: "Gain"
  write: "double"
SIGOUTS/0/WAVEFORMS kind=275 order=7
SIGOUTS/0/WAVEFORMS/6 kind=276 order=1 precision=0
  default: 0
  detailed: "For hardware revisions 1.4 and lower, the output signal range for rectangular output is limited to 1 V."
  read: "integer"
  setting: true
  short: "Waveforms for a channel in the mixer."
  values:
    0 "Sine"
    1 "Square"
  write: "integer"
SIGOUTS/0/WAVEFORMS/7 kind=276 order=1 precision=0
  default: 0
  detailed: "For hardware revisions 1.4 and lower, the output signal range for rectangular output is limited to 1 V."
  read: "integer"
  setting: true
  short: "Waveforms for a channel in the mixer."
  values:
    0 "Sine"
    1 "Square"
  write: "integer"
)--";

TEST_F(IoGroupListingsTest, SigOuts) {
    // These two fields decide which mixer channels get nodes, so they are set before build()
    // creates the tree. With version 1 and a count of 8 the channels are the last two, 6 and 7.
    device.deviceState->demodVersion = 1;
    device.deviceState->demodCount = 8;
    ASSERT_EQ(build<NodeDefs::KT5::SigOuts>(createSigOutsEPs, {{0x7000, 1, 0x100}, {0x7400, 1, 64}},
                                            "SIGOUTPU"),
              QX_SUCCESS);
    // Option texts such as "Channel off (unconditionally)" contain a closing parenthesis followed
    // by a quote, which would end a plain raw string early; the -- delimiter prevents that. OFFSET
    // and the amplitudes are read as doubles but have the integer limits -1 and 1, printed without
    // a d, and the comparison holds them to that type. WAVEFORMS has no properties, so its first
    // channel follows directly.
    EXPECT_EQ(groupListing(), kSigOutsListing);
}

// The two inputs have kinds of their own, 302 and 303, and their own texts, unlike the mixer
// channels of a signal output, which share one kind. Neither they nor SAMPLE have a write row.
constexpr const char* kAuxInsListing = R"--(AUXINS kind=297 order=17
  short: "Nodes of auxiliary inputs."
AUXINS/0 kind=298 order=1
  short: "Node for an aux in."
AUXINS/0/AVERAGING kind=299 order=1 precision=0
  default: 256
  from: 1
  read: "integer"
  setting: true
  short: "Averaging of the samples."
  to: 32768
  write: "integer"
AUXINS/0/SAMPLE kind=300 order=2 precision=0
  read: "AUXINS sample"
  short: "Auxiliary input samples."
  stream: "AUXINS sample"
AUXINS/0/VALUES kind=301 order=3
  short: "Nodes of a auxins values."
AUXINS/0/VALUES/0 kind=302 order=1 precision=3
  from: -10d
  precision: 3
  read: "double"
  short: "Input 0 value."
  to: 10d
  unit: "V"
AUXINS/0/VALUES/1 kind=303 order=2 precision=3
  from: -10d
  precision: 3
  read: "double"
  short: "Input 1 value."
  to: 10d
  unit: "V"
)--";

TEST_F(IoGroupListingsTest, AuxIns) {
    // The second range has a count of 2, yet the golden tree has one AUXINS/0, which matches the
    // count of the first. The order of the ranges therefore matters.
    ASSERT_EQ(build<NodeDefs::KT5::AuxIns>(createAuxInsEPs, {{0x6000, 1, 0x40}, {0x6100, 2, 0x40}},
                                           "AUXINS  "),
              QX_SUCCESS);
    EXPECT_EQ(groupListing(), kAuxInsListing);
}

// Missing rows are checked as well. VALUE has no write row, OUTPUTSELECT no default, DEMODSELECT
// no limits, and SCALE neither limits nor unit. Adding one of these to the node table fails the
// test until the golden string follows. The limits of OFFSET are doubles here, -2560d to 2560d.
constexpr const char* kAuxOutsListing = R"--(AUXOUTS kind=304 order=18
  short: "Nodes of Auxiliary outputs."
AUXOUTS/0 kind=305 order=1
  short: "Nodes of an Auxiliary output."
AUXOUTS/0/VALUE kind=306 order=1 precision=3
  from: -10d
  precision: 3
  read: "double"
  short: "Output value."
  to: 10d
  unit: "V"
AUXOUTS/0/OUTPUTSELECT kind=307 order=2 precision=0
  read: "integer"
  setting: true
  short: "Signal to be given out."
  values:
    -1 "Manual"
    0 "X"
    1 "Y"
    2 "R"
    3 "Theta"
    4 "PLL 0"
    5 "PLL 1"
  write: "integer"
AUXOUTS/0/DEMODSELECT kind=308 order=3 precision=0
  default: 0
  read: "integer"
  setting: true
  short: "Source demodulator."
  unit: "Index"
  write: "integer"
AUXOUTS/0/SCALE kind=309 order=4 precision=2
  precision: 2
  read: "double"
  setting: true
  short: "Scaling of the signal which is given out."
  write: "double"
AUXOUTS/0/OFFSET kind=310 order=5 precision=3
  default: 0d
  detailed: "The offset value is applied after scaling."
  from: -2560d
  precision: 3
  read: "double"
  setting: true
  short: "Value to be added to the output."
  to: 2560d
  unit: "V"
  write: "double"
)--";

TEST_F(IoGroupListingsTest, AuxOuts) {
    // The Dios test uses base 0x6800 too. That is no clash, since gtest creates a new fixture
    // object for each test and the two groups are built in separate tests.
    ASSERT_EQ(build<NodeDefs::KT5::AuxOuts>(createAuxOutsEPs, {{0x6800, 1, 0x20}}, "AUXOUTS "),
              QX_SUCCESS);
    EXPECT_EQ(groupListing(), kAuxOutsListing);
}

// DRIVE reads as a two-bit mask: 1 drives the lower 8 bits, 2 the higher 8, and 1 + 2 = 3 all 16.
// The limit of OUTPUT, 65535, is the largest value that fits in 16 bits. The SYNCSELECT nodes
// differ in kind, order index and the bit number in their text, so an entry copied from the other
// with one of these left as it was is caught.
constexpr const char* kDiosListing = R"--(DIOS kind=288 order=16
  short: "DIO nodes."
DIOS/0 kind=289 order=1
  short: "Nodes of a DIO."
DIOS/0/EXTCLK kind=290 order=1 precision=0
  default: 0
  detailed: "The external clock needs to be applied to the DIO connector when this node is set to 1."
  read: "integer"
  setting: true
  short: "Selects whether an external clock source should be used."
  unit: "Boolean"
  values:
    0 "Internal clock"
    1 "External clock"
  write: "integer"
DIOS/0/DECIMATION kind=291 order=2 precision=0
  default: 256
  from: 0
  read: "integer"
  setting: true
  short: "Decimation for the sample rate of the DIO."
  to: 65535
  write: "integer"
DIOS/0/DRIVE kind=292 order=3 precision=0
  default: 0
  from: 0
  read: "integer"
  setting: true
  short: "Selects if the outputs should be driven."
  to: 3
  values:
    0 "Drive off"
    1 "Drive lower 8 bits"
    2 "Drive higher 8 bits"
    3 "Drive all 16 bits"
  write: "integer"
DIOS/0/OUTPUT kind=293 order=4 precision=0
  default: 0
  from: 0
  read: "integer"
  setting: true
  short: "Bits to output."
  to: 65535
  write: "integer"
DIOS/0/SYNCSELECT0 kind=294 order=5 precision=0
  default: 8
  from: 0
  read: "integer"
  setting: true
  short: "Source to output the sync signal on bit 0."
  to: 8
  write: "integer"
DIOS/0/SYNCSELECT1 kind=295 order=6 precision=0
  default: 8
  from: 0
  read: "integer"
  setting: true
  short: "Source to output the sync signal on bit 1."
  to: 8
  write: "integer"
DIOS/0/INPUT kind=296 order=7 precision=0
  read: "DIO sample"
  short: "Samples of the input."
  stream: "DIO sample"
)--";

TEST_F(IoGroupListingsTest, Dios) {
    // As with the aux inputs, the tree has one DIOS/0, in line with the first range's count of 1
    // and not the second's 2. Four spaces fill the label up to eight characters.
    ASSERT_EQ(build<NodeDefs::KT5::DIOs>(createDIOsEPs, {{0x6800, 1, 0x40}, {0x6900, 2, 0x40}},
                                         "DIOS    "),
              QX_SUCCESS);
    EXPECT_EQ(groupListing(), kDiosListing);
}

}  // namespace
}  // namespace trlab::testing
