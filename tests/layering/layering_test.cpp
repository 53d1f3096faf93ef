/*
 * Holds the source tree to its layering, and checks the judge and the readers that do so. The
 * first test takes the subsystems' order from src/CMakeLists.txt and the rooms' order from the
 * table here, and hands both, with the tree's own include lines, to findLayeringViolations. The
 * second runs that function on hand-written include lines against a small fixed order. The third
 * runs the two readers on a folder that it writes and removes itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "layering/layering_rules.h"
#include "layering/source_includes.h"
#include "platform/temp_folder.h"

namespace trlab::testing {
namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(VERODOVE_SOURCE_DIR) / "src";

// The rooms' order, as the README's Layout section tells it in prose (for src/modules, its
// folder table: the module frame at the top, which the handlers and the impedance module build
// on, and the impedance module on its calibration data); a change of the order changes both.
const std::vector<RoomOrder> kRoomOrders = {
    {"device", {{"top", "state"}, {"state", "bringup"}, {"bringup", "loop"}}},
    {"nodegroups",
     {{"top", "*"},
      {"*", "group_table"},
      {"oscillators", "demodulators"},
      {"demodulators", "plls"}}},
    {"server",
     {{"top", "*"},
      {"memory", "session"},
      {"session", "listener"},
      {"listener", "program"},
      {"session", "ascii"},
      {"session", "binary"},
      {"server_tree", "ascii"},
      {"server_tree", "binary"}}},
    {"sim", {{"models", "layout"}, {"layout", "areas"}, {"*", "top"}}},
    {"modules", {{"top", "*"}, {"calibration", "impedance"}}},
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(LayeringTest, SourceTreeKeepsTheOrder) {
    // The subsystems' order comes from the list that the build itself loops over, so there is no
    // second copy here to keep in step.
    Layering layering{readSubsystemOrder(kSourceRoot / "CMakeLists.txt"), kRoomOrders};
    // The list also comes back empty when the file cannot be read. Going on would judge every
    // folder against an order that names none.
    ASSERT_FALSE(layering.subsystems.empty()) << "no foreach(dir ...) list in src/CMakeLists.txt";
    // A room the table names but the tree lacks (renamed, moved) would leave its order unchecked.
    for (const auto& order : kRoomOrders) {
        for (const auto& [lower, upper] : order.below) {
            for (const auto& room : {lower, upper}) {
                // "*" and "top" stand for sets of rooms or files and have no folder of their own
                // to look for.
                if (room != "*" && room != kTopRoom) {
                    EXPECT_TRUE(std::filesystem::is_directory(kSourceRoot / order.subsystem / room))
                        << "the rooms' order names src/" << order.subsystem << "/" << room
                        << "/, which is gone";
                }
            }
        }
    }
    const auto includes = readSourceIncludes(kSourceRoot);
    // No includes means no violations, so without this check an empty read would let the test pass
    // with nothing judged.
    ASSERT_FALSE(includes.empty());
    const auto violations = findLayeringViolations(includes, layering);
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

// A small tree of three subsystems, the device's rooms in a row and the node groups' partly
// ordered, as in the source tree's order.
const Layering kFixture{{"foundations", "device", "nodegroups"},
                        {{"device", {{"top", "state"}, {"state", "bringup"}, {"bringup", "loop"}}},
                         {"nodegroups",
                          {{"top", "*"},
                           {"*", "group_table"},
                           {"oscillators", "demodulators"},
                           {"demodulators", "plls"}}}}};

// Violations are matched with `expected` by position, so its entries stand in the order in which
// the messages come back. An empty list demands that the includes be clean.
struct Case {
    const char* name;
    std::vector<IncludeLine> includes;
    // One entry per expected violation: the texts it must hold.
    std::vector<std::vector<std::string>> expected;
};

TEST(LayeringTest, JudgesIncludesAgainstTheOrder) {
    // Unordered rooms may include each other one way: pids to signal_io passes in the first case
    // and becomes a violation only in the fourth, where signal_io includes pids back. In the fifth
    // case neither include breaks a pair by itself, but plls already stands above demodulators,
    // and that order closes the cycle without a third include line.
    const std::vector<Case> cases = {
        {"clean: down the subsystems and rooms, sideways between unordered rooms, within a room",
         {{"device/loop/loop.cpp", 3, "device/state/state.h"},
          {"device/state/state.h", 4, "device/device_core.h"},
          {"device/device_core.h", 5, "foundations/errors.h"},
          {"nodegroups/plls/plls.cpp", 6, "nodegroups/oscillators/oscs.h"},
          {"nodegroups/pids/pids.cpp", 7, "nodegroups/signal_io/sigouts.h"},
          {"nodegroups/signal_io/sigouts.cpp", 8, "nodegroups/signal_io/sigouts.h"},
          {"nodegroups/group_table/table.cpp", 9, "nodegroups/pids/pids.h"},
          {"nodegroups/pids/pids.cpp", 10, "nodegroups/node_table.h"}},
         {}},
        {"back up between subsystems",
         {{"device/device_core.h", 5, "foundations/errors.h"},
          {"foundations/errors.h", 12, "device/device_core.h"}},
         {{"foundations/errors.h:12", "#include \"device/device_core.h\"", "runs back up",
           "foundations comes before device"}}},
        {"back up between rooms, also past a room between them",
         {{"device/state/poll.cpp", 21, "device/loop/device_loop.h"},
          {"nodegroups/node_table.h", 2, "nodegroups/group_table/table.h"}},
         {{"device/state/poll.cpp:21", "#include \"device/loop/device_loop.h\"",
           "state stands below loop"},
          {"nodegroups/node_table.h:2", "top stands below group_table"}}},
        {"cycle between two unordered rooms",
         {{"nodegroups/pids/pids.cpp", 7, "nodegroups/signal_io/sigouts.h"},
          {"nodegroups/signal_io/sigouts.cpp", 30, "nodegroups/pids/pids.h"}},
         {{"include cycle between the rooms of nodegroups: pids -> signal_io -> pids",
           "nodegroups/pids/pids.cpp:7: #include \"nodegroups/signal_io/sigouts.h\"",
           "nodegroups/signal_io/sigouts.cpp:30: #include \"nodegroups/pids/pids.h\""}}},
        {"cycle through an unordered room back up the order",
         {{"nodegroups/demodulators/demods.cpp", 4, "nodegroups/pids/pids.h"},
          {"nodegroups/pids/pids.cpp", 9, "nodegroups/plls/plls.h"}},
         {{"include cycle between the rooms of nodegroups: demodulators -> pids -> plls -> "
           "demodulators",
           "nodegroups/pids/pids.cpp:9", "plls stands above demodulators in the order"}}},
        {"a folder outside the order",
         {{"extras/tool.cpp", 1, "device/device_core.h"}},
         {{"extras/tool.cpp:1", "src/extras/ is not in the subsystems' order"}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto violations = findLayeringViolations(each.includes, kFixture);
        // Stops the test on a mismatch, as the loop below uses the index of a violation on
        // `expected` too and could run past its end.
        ASSERT_EQ(violations.size(), each.expected.size()) << joined(violations);
        for (std::size_t i = 0; i < violations.size(); ++i) {
            for (const auto& text : each.expected[i]) {
                EXPECT_NE(violations[i].find(text), std::string::npos)
                    << violations[i] << "\nlacks: " << text;
            }
        }
    }
}

TEST(LayeringTest, ReadsQuotedIncludesAsTheCompilerResolvesThem) {
    // mkdtemp wants a name that ends in six X and overwrites them in place, hence a writable
    // string and not a path.
    std::string pattern = (platform::tempFolder() / "verodove-layering-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "device" / "state");
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the readers open the file. It creates no folders; those have to exist by then.
    const auto write = [&](const std::filesystem::path& path, const std::string& text) {
        std::ofstream(root / path) << text;
    };
    write("device/device_core.h", "#pragma once\n");
    write("device/state/shadow.h", "#pragma once\n");
    // The angle brackets are passed over, shadow.h resolves beside the file, and device_core.h
    // resolves from the root despite the blanks around its #. The firmware header is not in this
    // tree and is dropped; the last line starts with a slash, not a #.
    write("device/state/poll.cpp",
          "#include <vector>\n"
          "#include \"shadow.h\"\n"
          "  #  include \"device/device_core.h\"\n"
          "#include \"firmware/embedded_bitstream_generated.h\"\n"
          "// #include is how a file names another\n");
    write("CMakeLists.txt",
          "foreach(dir firmware\n  device app)\n  add_subdirectory(${dir})\nendforeach()\n");

    const auto includes = readSourceIncludes(root);
    const auto order = readSubsystemOrder(root / "CMakeLists.txt");
    // Removed before the checks, since a failing ASSERT returns at once and would leave the folder
    // behind.
    std::filesystem::remove_all(root);

    ASSERT_EQ(includes.size(), 2u);
    EXPECT_EQ(includes[0].file, "device/state/poll.cpp");
    EXPECT_EQ(includes[0].line, 2);
    EXPECT_EQ(includes[0].target, "device/state/shadow.h");
    EXPECT_EQ(includes[1].line, 3);
    EXPECT_EQ(includes[1].target, "device/device_core.h");
    EXPECT_EQ(order, (std::vector<std::string>{"firmware", "device", "app"}));
}

}  // namespace
}  // namespace trlab::testing
