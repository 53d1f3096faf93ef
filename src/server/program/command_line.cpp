/*
 * Describes the options once and uses that description both to parse the arguments and to print
 * the help text. Options with a value are bound to fields of a ServerCommandLine, which notify()
 * fills in; the bare switches have no field bound and are read from the map by their presence.
 */
#include "server/program/command_line.h"

#include <boost/program_options.hpp>
#include <sstream>

#include "foundations/constants.h"

namespace trlab {

namespace po = boost::program_options;

namespace {

// The result keeps pointers into `values`, which must therefore stay alive until notify() has run.
po::options_description describe(ServerCommandLine& values) {
    po::options_description options("Options", 80, 40);
    options.add_options()("help,h", "Produce help message")("version,v", "Print version string")(
        "prog-always", po::value<bool>(&values.progAlways)->default_value(false),
        "Always program a bitstream")("open-override",
                                      "Start the server listening on connections from outside")(
        "port,p",
        po::value<std::int16_t>(&values.port)
            ->default_value(static_cast<std::int16_t>(defaultServerPort)),
        "The port on which the server should listen")(
        "endless", po::value<bool>(&values.endless)->default_value(true),
        "Run the server in endless mode")(
        "debug", po::value<int>(&values.debug)->default_value(3),
        "Set the debug level (trace:0, info:1, debug:2, warning:3, error:4, fatal:5, status:6)");
    return options;
}

}  // namespace

ServerCommandLine ParseServerCommandLine(int argc, const char* const* argv) {
    ServerCommandLine values;
    const po::options_description options = describe(values);
    po::variables_map map;
    po::store(po::parse_command_line(argc, argv, options), map);
    // Writes the bound fields, defaults included: without --port, the port becomes
    // defaultServerPort, whatever the struct's initialiser says.
    po::notify(map);
    values.help = map.count("help") > 0;
    values.version = map.count("version") > 0;
    values.openOverride = map.count("open-override") > 0;
    return values;
}

std::string ServerCommandLineHelp() {
    // Never filled by a parse; describe() just needs fields to bind to.
    ServerCommandLine values;
    std::ostringstream text;
    text << describe(values);
    return text.str();
}

}  // namespace trlab
