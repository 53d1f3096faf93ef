// The example client of docs/clients.md (docs/examples/set_and_get.py) against the real
// server and a simulated instrument, so that the example and the document it belongs to
// cannot drift away from what the server does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

// The python3 program on PATH; empty when there is none.
std::string findPython() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/python3";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

class ClientExampleE2E : public SimulatorServerE2E {};

TEST_F(ClientExampleE2E, SetAndGetExampleSetsAUserRegisterAndReadsItBack) {
    const std::string python = findPython();
    if (python.empty()) {
        GTEST_SKIP() << "python3 is not installed, so docs/examples/set_and_get.py is not run";
    }
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1000"}));
    startServer();
    connectClient();
    // The instrument is up once its user registers answer.
    std::string received;
    ASSERT_TRUE(waitFor([&]() {
        sendText(client_, "ls /dev1000/cpus/0/userregs\n");
        received.clear();
        return readUntil(client_, "\n", received, std::chrono::seconds(5)) &&
               received.rfind("0\n", 0) == 0;
    })) << received
        << server_->log();

    const std::string script = std::string(VERODOVE_SOURCE_DIR) + "/docs/examples/set_and_get.py";
    Process example(python,
                    {script, "--port", std::to_string(port_), "--path",
                     "/dev1000/cpus/0/userregs/5", "--value", "1.5k"},
                    folder_, "example");
    EXPECT_EQ(example.waitExit(), 0) << example.log() << server_->log();
    EXPECT_EQ(example.standardOutput(),
              "/DEV1000/CPUS/0/USERREGS/5 set to 1500, read back 1500\n")
        << example.log();

    // The value really reached the instrument: another client reads it too.
    received.clear();
    sendText(client_, "/dev1000/cpus/0/userregs/5 ?\n");
    EXPECT_TRUE(readUntil(client_, "/DEV1000/CPUS/0/USERREGS/5: 1500\r\n", received)) << received;
}

}  // namespace
}  // namespace trlab::e2e
