/*
 * Drives a parameter repository from both sides. Values arriving by key are stored through the
 * lookup and the typed setters, while values a module changed leave through setChanged, which
 * writes flagged entries to the handle mapped to their path. Parameters are registered by
 * reference, so the tests read results straight from their own objects. Log texts are compared in
 * full, which makes their wording part of the tested behaviour. The last test covers a separate
 * piece, the replacement of $name$ tokens in path templates.
 */
#include "modules/local_params_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/module_log.h"
#include "modules/path_placeholders.h"
#include "modules/recording_node_wrapper.h"

namespace trlab {
namespace {

using ::testing::ElementsAre;
using testing::NodeWrite;

constexpr std::uint64_t kAny = SLocalParamKey::kAny;

TEST(LocalParamsRepoTest, WildcardKeysFindTheFirstMatchingParameter) {
    SLocalParamsRepo repo;
    SLocalParam<double> anyUnit, unit2, unit3sub1, unit3sub0, otherKind;
    repo.addDouble(anyUnit, SLocalParamKey{5, kAny, kAny});
    repo.addDouble(unit2, SLocalParamKey{6, 2, kAny});
    // Sub-instance 1 goes in before sub-instance 0 on purpose: the query {6, 3, kAny} must then
    // yield unit3sub1, which tells registration order from numeric order.
    repo.addDouble(unit3sub1, SLocalParamKey{6, 3, 1});
    repo.addDouble(unit3sub0, SLocalParamKey{6, 3, 0});
    repo.addDouble(otherKind, SLocalParamKey{7, 3, 0});

    // Wildcards work on both sides. A stored kAny accepts whatever number is asked for, so {5, 17,
    // 4} finds anyUnit. Without one the numbers must agree: nothing is stored for unit 4 of kind
    // 6, and {7, 3, 1} differs from otherKind in the sub-instance, so both give null.
    const std::pair<SLocalParamKey, SLocalParamBase*> cases[] = {
        {{5, 0, 0}, &anyUnit},
        {{5, 17, 4}, &anyUnit},
        {{6, 2, 9}, &unit2},
        {{6, 3, 1}, &unit3sub1},
        {{6, 3, 0}, &unit3sub0},
        {{6, 3, kAny}, &unit3sub1},  // a query wildcard: the first of unit 3
        {{6, kAny, 0}, &unit2},      // instance wildcard: sub-instances are not looked at
        {{6, 4, 0}, nullptr},
        {{7, 3, 1}, nullptr},
        {{8, kAny, kAny}, nullptr},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::uint64_t>{
            static_cast<std::uint64_t>(key.paramId), key.instance, key.subInstance}));
        EXPECT_EQ(repo.find(key), expected);
    }
    // The pair tells whether the value counted as a change and what is stored now. Going from the
    // initial 0.0 to 4.0 is a change, and the neighbour with sub-instance 0 must keep its 0.0.
    EXPECT_EQ(repo.setDouble(6, 3, 1, 4.0), (std::pair<bool, double>{true, 4.0}));
    EXPECT_EQ(unit3sub1.value, 4.0);
    EXPECT_EQ(unit3sub0.value, 0.0);
}

TEST(LocalParamsRepoTest, AKeyMatchingAnEarlierOneIsNotFindableButStillWritten) {
    SLocalParamsRepo repo;
    SLocalParam<std::int64_t> first, second, keyless;
    repo.addInt64(first, "/DEV1/A", 1, SLocalParamKey{9, 2, kAny});
    // The entry before this one accepts every sub-instance of {9, 2}, so it also catches {9, 2, 5}
    // and this parameter cannot be reached by key.
    repo.addInt64(second, "/DEV1/B", 2, SLocalParamKey{9, 2, 5});
    repo.addInt64(keyless, "/DEV1/C", 3, SLocalParamKey{});
    EXPECT_EQ(repo.find({9, 2, 5}), &first);
    EXPECT_EQ(repo.find({0, kAny, kAny}), nullptr);  // kind 0: no key
    repo.setInt64(9, 2, 5, 10);
    EXPECT_EQ(first.value, 10);
    EXPECT_EQ(second.value, 2);

    std::vector<NodeWrite> writes;
    const auto map = testing::recordingMap({"/DEV1/A", "/DEV1/B", "/DEV1/C"}, writes);
    // The three writes stem from the start values given at registration, which leave a parameter
    // flagged as changed. The setInt64 above did not take that flag away from first. Writes and
    // paths both follow the order of registration, so index 1 is the shadowed parameter.
    repo.setChanged(map.get());
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].path, "/DEV1/B");
    EXPECT_EQ(writes[1].integer, 2);
    std::vector<std::string> paths;
    repo.appendNodePaths(paths);
    EXPECT_THAT(paths, ElementsAre("/DEV1/A", "/DEV1/B", "/DEV1/C"));
}

TEST(LocalParamsRepoTest, TypedSettersStoreRunTheCallbackAndRefuseOtherTypes) {
    testing::ModuleLog log;
    SLocalParamsRepo repo;
    SLocalParam<double> gain;
    SLocalParam<bool> on;
    SLocalParam<std::string> label;
    int gainCalls = 0;
    repo.addDouble(gain, "/DEV1/GAIN", 1.0, SLocalParamKey{1, 0, 0}, [&] { ++gainCalls; });
    repo.addBool(on, "/DEV1/ON", SLocalParamKey{2, 0, 0});
    // The callback edits the value it was called for, which shows that the setter reads its result
    // after the callback: "y" goes in and "y!" comes back.
    repo.addString(label, "/DEV1/LABEL", "x", SLocalParamKey{3, 0, 0},
                   [&] { label.value += "!"; });
    EXPECT_EQ(gainCalls, 0);  // registration does not run the callback
    // The start value 1.0 flagged gain for writing. Clearing the flag here lets the check further
    // down prove that the setters do not raise it.
    gain.changed = false;

    // Below single precision: not a change, but stored and the callback ran.
    EXPECT_EQ(repo.setDouble(1, 0, 0, 1.0000001), (std::pair<bool, double>{false, 1.0000001}));
    EXPECT_EQ(gain.value, 1.0000001);
    EXPECT_EQ(gainCalls, 1);
    EXPECT_TRUE(repo.setDouble(1, 0, 0, 1.001).first);
    EXPECT_FALSE(gain.changed);  // values from the node are not written back
    EXPECT_EQ(repo.setBool(2, 0, 0, true), (std::pair<bool, bool>{true, true}));
    EXPECT_EQ(repo.setString(3, 0, 0, "y"), (std::pair<bool, std::string>{true, "y!"}));

    // Wrong types: refused with the given value, nothing stored.
    EXPECT_EQ(repo.setInt64(1, 0, 0, 7), (std::pair<bool, std::int64_t>{false, 7}));
    EXPECT_EQ(repo.setDouble(2, 0, 0, 0.5), (std::pair<bool, double>{false, 0.5}));
    EXPECT_EQ(repo.setBool(3, 0, 0, false), (std::pair<bool, bool>{false, false}));
    EXPECT_EQ(repo.setString(1, 0, 0, "z"), (std::pair<bool, std::string>{false, "z"}));
    EXPECT_EQ(gain.value, 1.001);
    EXPECT_TRUE(on.value);
    // No parameter: silent.
    EXPECT_EQ(repo.setDouble(4, 0, 0, 3.0), (std::pair<bool, double>{false, 3.0}));
    // Four refusals give four lines, and the unknown key 4 adds none. The quoted type belongs to
    // the setter that was called ('int' for setInt64), the path to the parameter that was found.
    EXPECT_THAT(
        log.all(),
        ElementsAre(
            "Type mismatch: 'int' path mapped to incompatible type local param for /DEV1/GAIN",
            "Type mismatch: 'double' path mapped to incompatible type local param for /DEV1/ON",
            "Type mismatch: 'bool' path mapped to incompatible type local param for "
            "/DEV1/LABEL",
            "Type mismatch: 'string' path mapped to incompatible type local param for "
            "/DEV1/GAIN"));
}

TEST(LocalParamsRepoTest, SetChangedWritesEachModuleChangeOnce) {
    testing::ModuleLog log;
    SLocalParamsRepo repo;
    SLocalParamOwner owned;
    SLocalParam<bool> unmapped;
    SLocalParam<double> pathless;
    repo.addDouble(pathless, 2.0);
    SLocalParam<std::int64_t>& range = repo.addNewInt64(owned, "/DEV1/RANGE", {4, 0, 0});
    repo.addBool(unmapped, "/DEV1/NONE", true, SLocalParamKey{});
    repo.addDouble(pathless, SLocalParamKey{});  // listed twice: harmless
    EXPECT_FALSE(range.changed);
    // range was registered without a start value and so began unflagged; this call is what makes
    // it due for writing.
    range.setFromModule(3);

    std::vector<NodeWrite> writes;
    const auto map = testing::recordingMap({"/DEV1/RANGE"}, writes);
    repo.setChanged(map.get());
    // The second pass finds no flag set, so neither the write nor the message about /DEV1/NONE is
    // repeated.
    repo.setChanged(map.get());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].integer, 3);
    // The flag of unmapped is cleared although nothing could be written; otherwise its message
    // would return at each pass. pathless has no path and is passed over without a message.
    EXPECT_FALSE(pathless.changed || range.changed || unmapped.changed);
    EXPECT_THAT(log.all(),
                ElementsAre("SLocalParamsRepo::setChanged: device node for path '/DEV1/NONE' "
                            "is not registered for setting from modules"));
}

TEST(PathPlaceholdersTest, TokensTheMapHoldsAreReplaced) {
    PathPlaceholders map;
    setPathPlaceholder(map, "device", "DEV12");
    setPathPlaceholder(map, "channel", std::uint64_t{0});
    setPathPlaceholder(map, "sigout", std::int32_t{-1});
    // A token whose name is not in the map stays as it is, dollar signs included. In
    // "/$device$$channel$" the search goes on behind the first replaced token, so the two middle
    // dollars close one token and open the next: DEV12 followed by 0 gives DEV120.
    const std::pair<std::string, std::string> cases[] = {
        {"/$device$/IMPS/$channel$/FREQ", "/DEV12/IMPS/0/FREQ"},
        {"/$device$/SIGOUTS/$sigout$/X", "/DEV12/SIGOUTS/-1/X"},
        {"/$device$/DEMODS/$voltagedemod$/TC", "/DEV12/DEMODS/$voltagedemod$/TC"},
        {"/$$device$/A", "/$$device$/A"},  // "$$device$" is the shortest token: unknown
        {"/$device$$channel$", "/DEV120"},
        {"no tokens $", "no tokens $"},
        {"", ""},
    };
    for (const auto& [pathTemplate, path] : cases) {
        EXPECT_EQ(substitutePathPlaceholders(map, pathTemplate), path) << pathTemplate;
    }
}

}  // namespace
}  // namespace trlab
