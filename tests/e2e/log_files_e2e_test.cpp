// The log files of the programs started with one temporary folder, as scripts/run.sh starts
// them: each program keeps its own, and none wipes lines another wrote.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

namespace fs = std::filesystem;

// Connects to the simulated instrument at `socketPath` as a host and breaks its framing: the
// simulator logs that it drops the connection.
void breakFraming(const fs::path& socketPath) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_TRUE(waitFor([&]() {
        return ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }));
    const char frame[] = {1, 0, 0, 0, 0x77};  // a frame type no host sends
    ASSERT_EQ(::send(s, frame, sizeof frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frame));
    char byte = 0;
    ::recv(s, &byte, 1, 0);  // returns once the simulator has dropped the connection
    ::close(s);
}

// Two simulators and a server, started before any of them logs (as run.sh starts them), then
// a second server that finds the first one's guard, and a restart of the server on the same
// day: every line each of them wrote is in its own program's files, whole, and nothing else
// is left in their folders. Before, the
// simulator's first line reopened the server's file from its start and wiped the server's
// first lines, and a second simulator did the same to the first one's.
TEST(LogFiles, ProgramsStartedWithOneTemporaryFolderKeepTheirOwnLines) {
    TestFolder folder;
    const fs::path simFolders[] = {folder.path / "sim-a", folder.path / "sim-b"};
    std::vector<std::unique_ptr<Process>> sims;
    for (int i = 0; i < 2; ++i) {
        fs::create_directory(simFolders[i]);
        fs::permissions(simFolders[i], fs::perms::owner_all, fs::perm_options::replace);
        sims.push_back(std::make_unique<Process>(
            VERODOVE_SIM_PATH,
            std::vector<std::string>{"--count", "1", "--serial", std::to_string(4410 + i),
                                     "--folder", simFolders[i].string()},
            folder, "sim-" + std::to_string(i)));
    }
    const std::uint16_t port = freePort();
    std::string serverLines;
    {
        Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
        const int client = connectWhenListening(port, server);
        ASSERT_GE(client, 0) << server.log();
        ::close(client);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NO_FATAL_FAILURE(
                breakFraming(simFolders[i] / ("kt5-" + std::to_string(4410 + i))));
        }
        // Logged once it is on the console, which is written with the file.
        for (const auto& sim : sims) {
            ASSERT_TRUE(waitFor([&]() {
                return sim->log().find(": dropping a host connection") != std::string::npos;
            })) << sim->log();
        }

        Process second(VERODOVE_SERVER_PATH, {"-p", std::to_string(freePort())}, folder, "second");
        EXPECT_EQ(second.waitExit(), 0) << second.log();
        server.signal(SIGTERM);
        ASSERT_EQ(server.waitExit(), 0) << server.log();
    }
    {
        Process restarted(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder,
                          "restarted");
        const int client = connectWhenListening(port, restarted);
        ASSERT_GE(client, 0) << restarted.log();
        ::close(client);
        restarted.signal(SIGTERM);
        ASSERT_EQ(restarted.waitExit(), 0) << restarted.log();
    }

    const std::string server = serverLogText(folder);
    const std::string sim = programLogText(folder, "veRodoveSim");
    EXPECT_EQ(server.find('\0'), std::string::npos) << "no line wiped";
    EXPECT_EQ(sim.find('\0'), std::string::npos) << "no line wiped";
    // The two runs, and the one that found the guard.
    EXPECT_EQ(occurrences(server, "] Started veRodove"), 3u) << server;
    EXPECT_EQ(occurrences(server, "There is already an instance of this application running!"), 1u)
        << server;
    EXPECT_EQ(server.find("Simulated instrument"), std::string::npos) << server;
    for (const char* name : {"kt5-4410", "kt5-4411"}) {
        EXPECT_EQ(occurrences(sim, std::string("Simulated instrument ") + name +
                                       ": dropping a host connection"),
                  1u)
            << sim;
    }
    EXPECT_EQ(sim.find("veRodove V"), std::string::npos) << sim;
    // Each folder holds its program's log files alone.
    for (const std::string program : {"veRodove", "veRodoveSim"}) {
        const fs::path logs = folder.path / "tmp" / "Tessaro Labs" / "Corvane" / (program + "Log");
        for (const auto& entry : fs::directory_iterator(logs)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.rfind(program + "_", 0), 0u) << name;
        }
    }
}

}  // namespace
}  // namespace trlab::e2e
