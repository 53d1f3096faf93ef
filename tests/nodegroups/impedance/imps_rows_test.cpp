// The nodes of an IMPS instance as the rows lay them out: one golden listing of the instance
// (numbers, names, kinds, order indices, shadow lengths), the descriptions of representative
// nodes and the shared ones, built through the walk every table-driven group uses.
#include "nodegroups/impedance/imps_rows.h"

#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>
#include <variant>

#include "device/bringup/group_roots.h"
#include "nodegroups/demodulators/demods.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

// Two instances built from the rows, as the group's builder walks them.
QXResult_enum buildTwoInstances(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                const std::shared_ptr<TreeNode>& root, std::uint16_t,
                                const std::shared_ptr<FeatureItem*[]>& items,
                                std::uint32_t rangeCount) {
    // The loop bound matches the count of 2 in the fixture's range. rangeCount is something else,
    // the number of ranges, which is 1 here, and both passes get the same items.
    for (int n = 0; n < 2; ++n) {
        buildNodeRows(device, group, root, impsInstanceRows(), items.get(), rangeCount, n);
    }
    return QX_SUCCESS;
}

// "PATH number kind order", then "leaf <shadow length>" or "branch", for every node below
// `node`, depth first in child order.
void listBelow(impl::DeviceCore& device, const TreeNode& node, const std::string& prefix,
               std::ostringstream& out) {
    // The line of a node is written before its children are visited. With an empty prefix VOLTAGE
    // gives "VOLTAGE 3 193 5 branch", then the call with "VOLTAGE/" gives "VOLTAGE/INPUTSELECT 0
    // 194 1 leaf 4".
    for (const auto& child : node.children()) {
        const std::string path = prefix + child->name();
        out << path << ' ' << child->number() << ' ' << child->kind() << ' '
            << child->orderIndex();
        // Having an endpoint, not lacking children, is what makes a node a leaf in the listing.
        if (child->endpoint() != nullptr) {
            const auto ep =
                DeviceStateEPNodesGet(device.deviceState->epNodes, child->endpoint()->id);
            // The length comes from the device's endpoint map, not from the tree. An id without an
            // entry there prints "?", which shows up as a difference in the listing rather than a
            // crash.
            out << " leaf " << (ep ? std::to_string(ep->bytes.size()) : "?");
        } else {
            out << " branch";
        }
        out << '\n';
        listBelow(device, *child, path + "/", out);
    }
}

// The suffix keeps a double apart from an integer of the same value: 1.0 gives "1 (double)" while
// an integer 1 gives "1". A default that changed its type therefore fails the comparison.
std::string doubleText(double value) {
    char text[32];
    // to_chars without a format picks the shortest text that reads back to the same value,
    // whatever the locale: 1000000.0 becomes "1e+06", 0.01 stays "0.01". 32 characters hold any
    // double in that form. It writes no terminating zero, so the string is made from the range up
    // to end.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end) + " (double)";
}

// The property map, one "key=value" per line in key order.
std::string describe(const TreeNode& node) {
    std::ostringstream out;
    for (const auto& [key, value] : node.properties()) {
        out << key << '=';
        // get_if gives null for a type the variant does not hold, so at most one branch prints. A
        // type without a branch here would leave just "key=", so a new property type needs its own
        // branch.
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            out << *i;
        } else if (const auto* d = std::get_if<double>(&value)) {
            out << doubleText(*d);
        } else if (const auto* b = std::get_if<bool>(&value)) {
            out << (*b ? "true" : "false");
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            out << '"' << *s << '"';
        } else if (const auto* list = std::get_if<NodeOptionList>(&value)) {
            for (std::uint64_t k = 0; k < list->count; ++k) {
                // Options are joined by a comma and a blank, as in 0 "2-Point", 1 "4-Point". The
                // option's key follows the closing quote directly, so a key that appears or
                // changes alters the compared text.
                out << (k == 0 ? "" : ", ") << list->first[k].value << " \""
                    << list->first[k].text << '"' << list->first[k].key;
            }
        } else if (const auto* dlist = std::get_if<NodeDoubleOptionList>(&value)) {
            for (std::uint64_t k = 0; k < dlist->count; ++k) {
                // Same layout as the integer options, but the value goes through doubleText: 0.01
                // (double) "0.01 V range".
                out << (k == 0 ? "" : ", ") << doubleText(dlist->first[k].value) << " \""
                    << dlist->first[k].text << '"' << dlist->first[k].key;
            }
        }
        out << '\n';
    }
    return out.str();
}

class ImpsRowsTest : public GroupFixture {
  protected:
    void SetUp() override {
        // The base set-up has to come first, because build inserts into the feature map and locks
        // the tree of the device state created there.
        GroupFixture::SetUp();
        // One range of two channels, 0x10 apart. build also stores the group's root in groupRoot,
        // which the listing test starts from.
        ASSERT_EQ(build<NodeDefs::KT5::Imps>(buildTwoInstances, {{0x8000, 2, 0x10}}, "IMPS    "),
                  QX_SUCCESS);
    }
    // The path starts with the instance number, as in "1/FREQ". A missing node is reported with
    // its path but still returned as null, because EXPECT does not stop the test.
    std::shared_ptr<TreeNode> node(const std::string& path) {
        auto found = findNode(device, "IMPS/" + path);
        EXPECT_NE(found, nullptr) << path;
        return found;
    }
};

// Columns are path, position among the siblings, kind, order index, then the shadow length of a
// leaf. Lines follow the build order, not the order index: FREQ is child 10 but has index 3. Kinds
// and order indices have gaps, which are part of the expected layout: OUTPUT goes from SELECT with
// 255 and 4 to AMPLITUDE with 257 and 6, and the top level has no index 14. The text begins right
// after the parenthesis and ends with a newline, since listBelow ends every line with one.
constexpr const char* kInstanceListing = R"(ENABLE 0 185 1 leaf 4
MODEL 1 186 2 leaf 4
AC 2 198 6 leaf 4
VOLTAGE 3 193 5 branch
VOLTAGE/INPUTSELECT 0 194 1 leaf 4
VOLTAGE/RANGE 1 197 4 leaf 8
VOLTAGE/DEMODSELECT 2 195 2 leaf 4
VOLTAGE/INVERT 3 196 3 leaf 4
CURRENT 4 188 4 branch
CURRENT/INPUTSELECT 0 189 1 leaf 4
CURRENT/RANGE 1 192 4 leaf 8
CURRENT/DEMODSELECT 2 190 2 leaf 4
CURRENT/INVERT 3 191 3 leaf 4
DEMOD 5 199 7 branch
DEMOD/OSCSELECT 0 200 1 leaf 4
DEMOD/HARMONIC 1 201 2 leaf 4
DEMOD/ORDER 2 202 3 leaf 4
DEMOD/TIMECONSTANT 3 203 4 leaf 8
DEMOD/SINC 4 204 5 leaf 4
DEMOD/RATE 5 205 6 leaf 8
FILTER 6 206 8 leaf 4
APPLICATION 7 207 9 leaf 4
INTERPOLATION 8 208 10 leaf 4
IMPEDANCERANGE 9 209 11 leaf 4
FREQ 10 187 3 leaf 8
MAXBANDWIDTH 11 210 12 leaf 8
OMEGASUPPRESSION 12 211 13 leaf 8
AUTO 13 216 16 branch
AUTO/BW 0 217 1 leaf 4
AUTO/INPUTRANGE 1 218 2 leaf 4
AUTO/OUTPUT 2 219 3 leaf 4
AUTO/SUPPRESS 3 220 4 leaf 4
BIAS 14 213 15 branch
BIAS/ENABLE 0 214 1 leaf 4
BIAS/VALUE 1 215 2 leaf 8
CALIB 15 221 17 branch
CALIB/CABLELENGTH 0 222 1 leaf 4
CALIB/USER 1 223 2 branch
CALIB/USER/INFO 0 227 4 leaf 0
CALIB/USER/ENABLE 1 224 1 leaf 4
CALIB/USER/STORE 2 228 5 leaf 4
CALIB/USER/DATA 3 229 6 leaf 0
CALIB/USER/ACTIVE 4 226 3 leaf 4
CALIB/USER/VALID 5 225 2 leaf 4
CALIB/INTERNAL 2 230 3 branch
CALIB/INTERNAL/INFO 0 235 5 leaf 0
CALIB/INTERNAL/ENABLE 1 231 1 leaf 4
CALIB/INTERNAL/STORE 2 233 3 leaf 4
CALIB/INTERNAL/DATA 3 234 4 leaf 0
CALIB/INTERNAL/ACTIVE 4 236 6 leaf 4
CALIB/INTERNAL/VALID 5 232 2 leaf 4
CONFIDENCE 16 237 18 branch
CONFIDENCE/SUPPRESSION 0 238 1 branch
CONFIDENCE/SUPPRESSION/ENABLE 0 239 1 leaf 4
CONFIDENCE/SUPPRESSION/RATIO 1 240 2 leaf 8
CONFIDENCE/OPENDETECT 1 241 2 branch
CONFIDENCE/OPENDETECT/ENABLE 0 242 1 leaf 4
CONFIDENCE/OPENDETECT/RATIO 1 243 2 leaf 8
CONFIDENCE/COMPENSATION 2 247 4 branch
CONFIDENCE/COMPENSATION/ENABLE 0 248 1 leaf 4
CONFIDENCE/COMPENSATION/RATIO 1 249 2 leaf 8
CONFIDENCE/UNDERFLOW 3 244 3 branch
CONFIDENCE/UNDERFLOW/ENABLE 0 245 1 leaf 4
CONFIDENCE/UNDERFLOW/RATIO 1 246 2 leaf 8
MODE 17 250 19 leaf 4
OUTPUT 18 251 20 branch
OUTPUT/ON 0 252 1 leaf 4
OUTPUT/RANGE 1 253 2 leaf 8
OUTPUT/DEMOD 2 254 3 leaf 4
OUTPUT/AMPLITUDE 3 257 6 leaf 8
OUTPUT/SELECT 4 255 4 leaf 4
SAMPLE 19 258 21 leaf 80
)";

TEST_F(ImpsRowsTest, EachInstanceListsItsNodesInBuildOrder) {
    // Has to be fatal, since the loop below dereferences childAt(0) and childAt(1).
    ASSERT_EQ(groupRoot->childCount(), 2u);
    for (unsigned n = 0; n < 2; ++n) {
        const auto instance = groupRoot->childAt(n);
        EXPECT_EQ(instance->name(), std::to_string(n));
        // The instance node takes the kind just below that of its first child, ENABLE with 185.
        EXPECT_EQ(instance->kind(), 184);
        // Both instances carry the same order index; their names and positions tell them apart.
        EXPECT_EQ(instance->orderIndex(), 1);
        EXPECT_EQ(instance->endpoint(), nullptr);
        std::ostringstream listing;
        // Starting with an empty prefix leaves the instance number out of the paths, so one
        // listing serves both instances.
        listBelow(device, *instance, "", listing);
        EXPECT_EQ(listing.str(), kInstanceListing) << "IMPS/" << n;
    }
}

TEST_F(ImpsRowsTest, EndpointsTakeThePrecisionTheirDescriptionGives) {
    struct Leaf {
        const char* path;
        int precision;
    };
    // A sample of leaves: those with a fractional value have their own precision, while integer,
    // byte-array and sample leaves stay at 0. For FREQ (5) and DEMOD/RATE (6) the next test
    // expects the same number as the "precision" property, so a change there has to be made in
    // both places.
    for (const Leaf& leaf :
         {Leaf{"ENABLE", 0}, Leaf{"VOLTAGE/RANGE", 6}, Leaf{"DEMOD/OSCSELECT", 0},
          Leaf{"DEMOD/TIMECONSTANT", 8}, Leaf{"DEMOD/RATE", 6}, Leaf{"FREQ", 5},
          Leaf{"BIAS/VALUE", 2}, Leaf{"CALIB/INTERNAL/DATA", 0}, Leaf{"OUTPUT/AMPLITUDE", 4},
          Leaf{"SAMPLE", 0}}) {
        // Instance 1 is looked at here, while the description table below uses instance 0.
        const auto found = node(std::string("1/") + leaf.path);
        ASSERT_NE(found, nullptr);
        ASSERT_NE(found->endpoint(), nullptr) << leaf.path;
        EXPECT_EQ(found->endpoint()->precision, leaf.precision) << leaf.path;
    }
}

TEST_F(ImpsRowsTest, RepresentativeDescriptions) {
    struct Described {
        const char* path;
        const char* properties;
    };
    // Each text is the complete property list in key order, so an added, missing or retyped
    // property fails as surely as a changed one. What is absent counts too: CALIB/USER/VALID has
    // no "write" line and AUTO/SUPPRESS no "setting" line. Wording is compared to the letter, so a
    // change to a description in the rows has to be made here as well. The path "0" is the
    // instance branch itself.
    const Described described[] = {
        {"0", "short=\"Nodes of a impedance analyzer.\"\n"},
        {"0/FREQ",
         "default=1e+06 (double)\nfrom=0 (double)\nprecision=5\nread=\"double\"\n"
         "setting=true\nshort=\"Control frequency to of the oscillator.\"\n"
         "to=1e+08 (double)\nunit=\"Hz\"\nwrite=\"double\"\n"},
        {"0/APPLICATION",
         "from=0\nread=\"integer\"\nsetting=true\n"
         "short=\"Selection of the impedance application.\"\nto=0\nunit=\"Index\"\n"
         "values=0 \"Any\"\nwrite=\"integer\"\n"},
        {"0/IMPEDANCERANGE",
         "from=0\nread=\"integer\"\nsetting=true\nshort=\"Selection of the impedance range.\"\n"
         "to=8\nvalues=0 \"100\", 1 \"1k\", 2 \"10k\", 3 \"100k\", 4 \"1M\", 5 \"10M\", "
         "6 \"100M\", 7 \"1G\", 8 \"10G\"\nwrite=\"integer\"\n"},
        {"0/CURRENT/DEMODSELECT",
         "default=1\nsetting=true\n"
         "short=\"Index of the demodulator for the current impedance signal.\"\n"
         "unit=\"Index\"\n"},
        {"0/DEMOD/RATE",
         "precision=6\nread=\"double\"\nsetting=true\n"
         "short=\"The number of output values sent to the computer per second.\"\n"
         "unit=\"Hz\"\nwrite=\"double\"\n"},
        {"0/DEMOD/HARMONIC",
         "default=1\ndetailed=\"Selecting 1 chooses the fundamental frequency.\"\nfrom=1\n"
         "read=\"integer\"\nsetting=true\n"
         "short=\"The harmonic of the base frequency to be used.\"\nto=1023\n"
         "unit=\"Harmonic\"\nwrite=\"integer\"\n"},
        {"0/OUTPUT/RANGE",
         "default=1 (double)\nprecision=2\nread=\"double\"\nsetting=true\n"
         "short=\"Selects the output range for the Signal Output.\"\nunit=\"V\"\n"
         "values=0.01 (double) \"0.01 V range\", 0.1 (double) \"0.1 V range\", "
         "1 (double) \"1 V range\", 10 (double) \"10 V range\"\nwrite=\"double\"\n"},
        {"0/AUTO/SUPPRESS",
         "default=0\nread=\"integer\"\n"
         "short=\"If set to one suppress any impedance auto functionality the next 30s.\"\n"
         "unit=\"Boolean\"\n"
         "values=0 \"No suppress pending\", 1 \"Suppress auto the next 30s\"\n"
         "write=\"integer\"\n"},
        {"0/CONFIDENCE/SUPPRESSION/RATIO",
         "default=10 (double)\n"
         "detailed=\"Suppressing of the inferior model parameter if the suppression ratio to "
         "the dominant model parameter is higher than the given ratio.\"\n"
         "precision=2\nread=\"double\"\nsetting=true\nshort=\"Suppression ratio.\"\n"
         "unit=\"Ratio\"\nwrite=\"double\"\n"},
        {"0/CALIB/USER/INFO",
         "read=\"byte array\"\n"
         "short=\"Message string reporting calibration status, warnings, or errors.\"\n"},
        {"0/CALIB/USER/VALID",
         "default=0\nread=\"integer\"\n"
         "short=\"Indicator that user calibration data is valid.\"\nunit=\"Boolean\"\n"
         "values=0 \"User Calibration data is invalid\", "
         "1 \"User Calibration data is valid\"\n"},
        {"0/CALIB/USER/DATA",
         "read=\"byte array\"\nshort=\"Calibration data as JSON string.\"\n"
         "write=\"byte array\"\n"},
        {"0/CALIB/INTERNAL/DATA",
         "read=\"byte array\"\nshort=\"Calibration data as JSON string.\"\n"
         "write=\"byte array\"\n"},
        {"0/MODE",
         "default=0\nread=\"integer\"\nsetting=true\n"
         "short=\"Impedance calibration mode select.\"\n"
         "values=0 \"2-Point\", 1 \"4-Point\"\nwrite=\"integer\"\n"},
        {"0/SAMPLE",
         "read=\"Demodulator sample\"\nshort=\"Impedance Samples.\"\n"
         "stream=\"Demodulator sample\"\n"},
    };
    for (const Described& d : described) {
        const auto found = node(d.path);
        // Ends the whole test at the first missing path, because the next line dereferences the
        // node.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(describe(*found), d.properties) << d.path;
    }
}

TEST_F(ImpsRowsTest, SharedDescriptionsAndOptionTablesAreTheSameEverywhere) {
    // The demodulator settings an instance shares with DEMODS read exactly as there.
    struct Shared {
        // This member fills in a node's properties; the free function of the same name, called
        // below, turns them into text.
        void (*describe)(TreeNode&);
        const char* path;
    };
    for (const Shared& shared : {Shared{describeOscSelectNode, "1/DEMOD/OSCSELECT"},
                                 Shared{describeHarmonicNode, "1/DEMOD/HARMONIC"},
                                 Shared{describeTimeConstantNode, "1/DEMOD/TIMECONSTANT"},
                                 Shared{describeRateNode, "1/DEMOD/RATE"}}) {
        // A bare node outside any tree, so its properties are just what the shared function sets.
        // Only properties are compared; name, kind and endpoint play no part.
        TreeNode reference;
        shared.describe(reference);
        EXPECT_EQ(describe(*node(shared.path)), describe(reference)) << shared.path;
    }
    // Every option list of instance 1 points into the table instance 0 uses.
    for (const char* path : {"AUTO/BW", "CALIB/CABLELENGTH", "MODEL", "DEMOD/ORDER"}) {
        // std::get throws if "values" holds another type, so a leaf that moved to double options
        // fails here too. The copied list still points to the table it was made with.
        const auto first = std::get<NodeOptionList>(*node(std::string("0/") + path)
                                                         ->property("values"));
        const auto second = std::get<NodeOptionList>(*node(std::string("1/") + path)
                                                          ->property("values"));
        // Compares addresses, not contents: two equal tables, one per instance, would fail. This
        // holds the rows to one table shared by all instances.
        EXPECT_EQ(first.first, second.first) << path;
    }
    // OUTPUT/RANGE stands apart from the loop because its options are doubles, a different
    // alternative of the property variant.
    EXPECT_EQ(
        std::get<NodeDoubleOptionList>(*node("0/OUTPUT/RANGE")->property("values")).first,
        std::get<NodeDoubleOptionList>(*node("1/OUTPUT/RANGE")->property("values")).first);
}

}  // namespace
}  // namespace trlab::testing
