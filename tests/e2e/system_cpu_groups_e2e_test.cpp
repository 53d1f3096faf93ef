// The connect-time image check through the veRodove program with a simulated instrument in
// another process: an instrument that runs a foreign image is given up, programmed at the
// next scan and then given the embedded image's digest; one that runs the embedded image is
// left alone. Then the real-time CPU group of a running instrument: printed text reaches a
// subscriber of OUTPUT, and user registers travel to the instrument and back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

// Checks that `steps` appear in this order in `log`.
void expectInOrder(const std::string& log, const std::vector<std::string>& steps) {
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found + step.size();
    }
}

class SystemCpuGroupsE2E : public SimulatorServerE2E {
  protected:
    void start(const std::vector<std::string>& simArgs) {
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer({"--debug", "1"});
    }

    bool logged(const std::string& text, std::size_t times = 1) {
        return waitFor([&]() { return occurrences(server_->log(), text) >= times; },
                       std::chrono::seconds(40));
    }
};

TEST_F(SystemCpuGroupsE2E, ForeignImageIsReplacedAndItsDigestStored) {
    start({"--serial", "4321", "--old-image"});
    // The image check runs beside the bring-up, so the instrument may be announced before
    // its old image is found; and after the upload nothing waits for the debug status
    // answer. What counts is the announcement after the new digest is stored.
    ASSERT_TRUE(waitFor(
        [&]() {
            const std::string log = server_->log();
            const std::size_t stored = log.find("storing bitstream hash");
            return stored != std::string::npos &&
                   log.find("PushDeviceMessage: 'DEV4321', 1.", stored) != std::string::npos &&
                   occurrences(log, "HWRevision: ") >= 2;
        },
        std::chrono::seconds(40)))
        << server_->log();
    const std::string log = server_->log();
    expectInOrder(
        log, {"FEATURELIST_DONE!", "KT5_RTKSTATUS_RUNNING.", "HWRevision: ", "init command handler",
              "Comparing bitstream hashes.", "There is an old bitstream running!",
              "Program bitstream.", "storing bitstream hash", "KT5_RTKSTATUS_RUNNING.",
              "PushDeviceMessage: 'DEV4321', 1."});
    EXPECT_EQ(occurrences(log, "There is an old bitstream running!"), 1u);
    EXPECT_EQ(occurrences(log, "Comparing bitstream hashes."), 1u);
    EXPECT_TRUE(server_->running());
}

TEST_F(SystemCpuGroupsE2E, EmbeddedImageIsKeptWithoutUpload) {
    start({"--serial", "4322"});
    ASSERT_TRUE(logged("Comparing bitstream hashes.")) << server_->log();
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4322', 1.")) << server_->log();
    const std::string log = server_->log();
    EXPECT_EQ(log.find("Program bitstream."), std::string::npos) << log;
    EXPECT_EQ(log.find("old bitstream"), std::string::npos) << log;
    EXPECT_EQ(log.find("storing bitstream hash"), std::string::npos) << log;
}

TEST_F(SystemCpuGroupsE2E, CpuOutputAndUserRegistersReachClients) {
    start({"--serial", "4323"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4323', 1.")) << server_->log();
    client_ = connectWhenListening(port_, *server_);
    ASSERT_GE(client_, 0) << server_->log();
    std::string received;
    ASSERT_TRUE(readUntil(client_, "\r\n", received));

    sendText(client_, "subs /dev4323/cpus/0/output\n");
    ASSERT_TRUE(waitFor([&]() {
        return simControl(control_, "print kt5-4323 hello from the CPU") == "OK\n" &&
               readUntil(client_, "hello from the CPU", received, std::chrono::milliseconds(500));
    })) << received
        << server_->log();

    received.clear();
    sendText(client_, "/dev4323/cpus/0/userregs/3 4000000000\n");
    sendText(client_, "/dev4323/cpus/0/userregs/3 ?\n");
    EXPECT_TRUE(readUntil(client_, "/DEV4323/CPUS/0/USERREGS/3: 4000000000\r\n", received))
        << received;
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
