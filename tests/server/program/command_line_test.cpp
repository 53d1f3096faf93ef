/*
 * Checks how the server's command line is parsed and how its help text reads. The parsing tests go
 * through one helper that supplies the program name, so each case lists only its options and
 * compares the returned values or expects an exception.
 */
#include "server/program/command_line.h"

#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <string>
#include <vector>

namespace trlab {
namespace {

ServerCommandLine parse(std::vector<const char*> args) {
    // Options start at index 1 of an argument array, so index 0 needs a program name. The vector
    // is a copy, which leaves the caller's list as it was.
    args.insert(args.begin(), "veRodove");
    return ParseServerCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ServerCommandLine, DefaultsAreLoopbackPort8005EndlessWarning) {
    const ServerCommandLine values = parse({});
    EXPECT_FALSE(values.help);
    EXPECT_FALSE(values.version);
    EXPECT_FALSE(values.progAlways);
    EXPECT_FALSE(values.openOverride);
    EXPECT_EQ(values.port, 8005);
    EXPECT_TRUE(values.endless);
    EXPECT_EQ(values.debug, 3);
}

TEST(ServerCommandLine, AcceptsEveryOptionInItsSyntax) {
    const ServerCommandLine values = parse({"-h", "-v", "--prog-always", "yes", "--open-override",
                                            "-p", "9000", "--endless", "off", "--debug", "9"});
    EXPECT_TRUE(values.help);
    EXPECT_TRUE(values.version);
    EXPECT_TRUE(values.progAlways);
    EXPECT_TRUE(values.openOverride);
    EXPECT_EQ(values.port, 9000);
    EXPECT_FALSE(values.endless);
    EXPECT_EQ(values.debug, 9) << "clamping to 6 is the logging layer's business";

    EXPECT_EQ(parse({"--port=-1"}).port, -1) << "handed on as the 16-bit pattern 65535";
    EXPECT_FALSE(parse({"--endless", "0"}).endless);
    EXPECT_TRUE(parse({"--help"}).help);
}

TEST(ServerCommandLine, MalformedCommandLinesAreErrorsWithBoostInformation) {
    // 40000 is a plain number but above 32767, the most a signed 16-bit value holds, while -1 is
    // accepted above. The last case gives a value to a switch that takes none.
    for (const std::vector<const char*>& args :
         std::vector<std::vector<const char*>>{{"--port", "40000"},
                                               {"--port", "80a"},
                                               {"--port"},
                                               {"--endless", "maybe"},
                                               {"--debug", "x"},
                                               {"--unknown"},
                                               {"--open-override=1"}}) {
        SCOPED_TRACE(args[0]);
        try {
            parse(args);
            // Reached only when parsing returned normally; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const boost::exception&) {
        } catch (...) {
            ADD_FAILURE() << "not a Boost.Exception";
        }
    }
}

TEST(ServerCommandLine, HelpListsTheOptionsInOrder) {
    const std::string help = ServerCommandLineHelp();
    // Searching backwards from position 0 can match only there, so this tests the beginning of the
    // text.
    EXPECT_EQ(help.rfind("Options:", 0), 0u) << help;
    std::size_t at = 0;
    for (const char* text : {"--help", "Produce help message", "--version", "Print version string",
                             "--prog-always", "Always program a bitstream", "--open-override",
                             "--port", "(=8005)", "--endless", "(=1)", "--debug", "(=3)"}) {
        // Each search starts where the last text was found, so "(=8005)" counts only after
        // "--port".
        const std::size_t found = help.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << help;
        at = found;
    }
}

}  // namespace
}  // namespace trlab
