/*
 * Checks path lookup from the bottom up: matching one name against a pattern, matching one node by
 * name or number, and resolving a whole argument against a current working set. The glob matcher
 * is tested with a table and then against a simple recursive version on random input. The
 * resolution tests compare full node paths, so both the nodes found and their order count.
 */
#include "tree/path_resolution.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <shared_mutex>

#include "tree/command_messages.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

TEST(GlobMatch, Table) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // A star in the middle may match nothing, so "A*B" accepts "AB", but a trailing star needs at
    // least one character, so "A*" rejects "A".
    const Case cases[] = {
        {"DEMODS", "demods", true},
        {"DEMODS", "dem*", true},
        {"DEMODS", "DEMODS*", false},
        {"SIGINS", "SIG*", true},
        {"SIGINS", "*INS", true},
        {"SIGINS", "*", true},
        {"SIGINS", "**", true},
        {"SIGINS", "S*G*S", true},
        {"SIGINS", "S*X", false},
        {"SIGINS", "SIGIN", false},
        {"SIGINS", "SIGINSX", false},
        {"AB", "A*", true},
        {"A", "A*", false},
        {"RATE", "r*t*e", true},
        {"RATE", "", false},
        {"AXBY", "A*B*", true},
        {"AXB", "A*B*", false},
        {"AB", "A*B", true},
        {"A", "A*B", false},
        {"MISSISSIPPI", "M*SS*PI", true},
        {"MISSISSIPPI", "M*SS*PI*", false},
        {"ABABAB", "*AB", true},
        {"ABABAC", "*AB", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DispatcherGlobMatch(c.name, c.pattern), c.match) << c.name << " vs " << c.pattern;
    }
}

// The matching rule written the direct way: after a "*" group, try the rest of the pattern
// at every remaining name position; a name used up ends the match.
bool referenceGlob(const std::string& name, std::size_t n, const std::string& pattern,
                   std::size_t p) {
    // Traced for "AXB" and "A*B*": A matches, the star skips X, B matches and the name ends with
    // "*" still unread, so the result is false. With "AXBY" the Y is left for that star and the
    // result is true.
    while (n < name.size()) {
        if (p >= pattern.size()) {
            return false;
        }
        if (pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') {
                ++p;
            }
            // Starts at the current position, which lets the star group stand for nothing when
            // more pattern follows.
            for (; n < name.size(); ++n) {
                if (referenceGlob(name, n, pattern, p)) {
                    return true;
                }
            }
            // No position worked, so the match holds only if the star group ended the pattern and
            // can take the rest of the name.
            return p >= pattern.size();
        }
        if (std::toupper(name[n]) != std::toupper(pattern[p])) {
            return false;
        }
        ++n;
        ++p;
    }
    return p >= pattern.size();
}

TEST(GlobMatch, AgreesWithTheDirectRuleOnRandomCases) {
    // A fixed seed repeats the same cases on every run, so a failure can be reproduced.
    std::mt19937 random(12345);
    const char nameAlphabet[] = "abAB";
    const char patternAlphabet[] = "ab*B";
    for (int i = 0; i < 20000; ++i) {
        // Names have 1 to 6 characters and are never empty, while patterns have 0 to 6, so the
        // empty pattern is covered too.
        std::string name(1 + random() % 6, 'a');
        for (char& c : name) {
            c = nameAlphabet[random() % 4];
        }
        std::string pattern(random() % 7, 'a');
        for (char& c : pattern) {
            c = patternAlphabet[random() % 4];
        }
        ASSERT_EQ(DispatcherGlobMatch(name, pattern), referenceGlob(name, 0, pattern, 0))
            << name << " vs " << pattern;
    }
}

TEST(GlobMatch, ManyStarsStayCheap) {
    const std::string name(200, 'a');
    // The name has no "b", so no early success is possible. A matcher that backtracked over each
    // star separately would try an enormous number of splits; no time is measured, so slowness
    // would show only as a test that hardly ends.
    const std::string pattern = std::string(100, '*') + std::string(1, 'a') + "*" + "b";
    EXPECT_FALSE(DispatcherGlobMatch(name, pattern));
}

TEST(NodeMatches, NumbersMatchWhateverTheName) {
    TreeNode device;
    device.setNamePrefix("DEV");
    device.setNumber(1234);
    EXPECT_TRUE(DispatcherNodeMatches(device, "1234"));
    EXPECT_TRUE(DispatcherNodeMatches(device, "dev1234"));
    EXPECT_FALSE(DispatcherNodeMatches(device, "12-3-4"));
    EXPECT_FALSE(DispatcherNodeMatches(device, "12a"));
    TreeNode unset;
    unset.setName("X");
    EXPECT_TRUE(DispatcherNodeMatches(unset, "-1"));  // the number 0xFFFFFFFF
    EXPECT_TRUE(DispatcherNodeMatches(unset, "1-"));  // "-" anywhere negates
    TreeNode zero;
    zero.setNumber(0);
    // The name has no digits, yet the node is still reached through its number.
    zero.setName("NAMED");
    EXPECT_TRUE(DispatcherNodeMatches(zero, ""));  // an empty component reads 0
}

class PathResolutionTest : public TreeFixture {
  protected:
    void SetUp() override {
        makeDevice(1234, 2);
        // Created after 1234 but expected before it in the results: siblings stand by number,
        // whereas text order would put "DEV1234" first.
        makeDevice(77, 1);
    }

    std::vector<std::string> resolve(const std::string& current, const std::string& argument) {
        std::vector<std::string> paths;
        for (const auto& node : DispatcherFindNodes(current, argument)) {
            paths.push_back(DispatcherGetNodePath(node));
        }
        return paths;
    }
};

TEST_F(PathResolutionTest, Table) {
    using Paths = std::vector<std::string>;
    struct Case {
        const char* current;
        const char* argument;
        Paths expected;
    };
    // Spaces separate alternatives in both strings, a leading slash restarts at the root, and a
    // blank current path also means the root. In the union case the second term finds
    // DEMODS/1/RATE again, which is kept once, and DEMODS/0/RATE, which moves ahead of it.
    const Case cases[] = {
        {"/DEV1234/DEMODS/0", "../1/RATE", {"/DEV1234/DEMODS/1/RATE"}},
        {"/DEV1234/DEMODS/0", "/dev77/sigins/0/range", {"/DEV77/SIGINS/0/RANGE"}},
        {"   ", "dev1234", {"/DEV1234"}},
        {"/DEV1234/DEMODS/0", "", {"/DEV1234/DEMODS/0"}},
        {"", "", {"/"}},
        {"", "/..", {}},
        {"", "1234/demods/*/rate", {"/DEV1234/DEMODS/0/RATE", "/DEV1234/DEMODS/1/RATE"}},
        {"", "dev1234/DEMODS//./0/", {"/DEV1234/DEMODS/0"}},
        {"", "dev1234/0", {"/DEV1234/DEMODS"}},  // a group by its position when added
        {"", "*", {"/DEV77", "/DEV1234"}},
        {"", "dev1234/dem*", {"/DEV1234/DEMODS"}},
        {"", "dev1234/DEMODS*", {}},
        {"", "nosuchnode", {}},
        // A union keeps each node once, in tree order.
        {"/DEV1234",
         "DEMODS/1/RATE DEMODS/*/RATE  sigins/0/range",
         {"/DEV1234/DEMODS/0/RATE", "/DEV1234/DEMODS/1/RATE", "/DEV1234/SIGINS/0/RANGE"}},
        // A several-node working set.
        {"/DEV1234/DEMODS/*", "ORDER", {"/DEV1234/DEMODS/0/ORDER", "/DEV1234/DEMODS/1/ORDER"}},
        {"/DEV1234/DEMODS/0 /DEV77/DEMODS/0", "..", {"/DEV77/DEMODS", "/DEV1234/DEMODS"}},
    };
    std::shared_lock guard(commandLock());
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.current, c.argument), c.expected)
            << "current '" << c.current << "' argument '" << c.argument << "'";
    }
}

TEST_F(PathResolutionTest, CountsEndpointNodes) {
    // "*" gives the node's three children and "." adds the node itself, making four, of which
    // three carry an endpoint.
    const NodeSet set = DispatcherFindNodes("/DEV1234/DEMODS/0", "* .");
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(countEndpointNodes(set), 3u);
}

}  // namespace
}  // namespace trlab::test
