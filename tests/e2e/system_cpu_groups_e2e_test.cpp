// The connect-time image check through the veRodove program with a simulated instrument in
// another process: an instrument that runs a foreign image is given up, programmed at the
// next scan and then given the embedded image's digest; one that runs the embedded image is
// left alone. Then the real-time CPU group of a running instrument: printed text reaches a
// subscriber of OUTPUT, and user registers travel to the instrument and back, read by
// a connection that did not set them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

    // The set's echo reaches the setting client; only a get can answer another connection,
    // which never set the register and follows nothing.
    received.clear();
    sendText(client_, "/dev4323/cpus/0/userregs/3 4000000000\n");
    ASSERT_TRUE(readUntil(client_, "/DEV4323/CPUS/0/USERREGS/3: 4000000000\r\n", received))
        << received;
    const int reader = connectWhenListening(port_, *server_);
    ASSERT_GE(reader, 0) << server_->log();
    std::string answer;
    ASSERT_TRUE(readUntil(reader, "\r\n", answer));
    answer.clear();
    sendText(reader, "/dev4323/cpus/0/userregs/3 ?\n");
    EXPECT_TRUE(readUntil(reader, "/DEV4323/CPUS/0/USERREGS/3: 4000000000\r\n", answer)) << answer;

    // The register word reached the instrument; a word the instrument then reports for the
    // next register is what a get of that register answers.
    std::string trace;
    std::size_t written = std::string::npos;
    ASSERT_TRUE(waitFor([&]() {
        trace = simControl(control_, "trace kt5-4323");
        written = trace.find(" 00286bee\n");
        return written != std::string::npos;
    })) << trace;
    const std::size_t line = trace.rfind("W 0x", written);
    ASSERT_NE(line, std::string::npos) << trace;
    const std::uint32_t address =
        static_cast<std::uint32_t>(std::stoul(trace.substr(line + 2, 10), nullptr, 16));
    char next[16];
    std::snprintf(next, sizeof next, "0x%08x", address + 4);
    ASSERT_EQ(simControl(control_, std::string("push kt5-4323 ") + next + " 78563412"), "OK\n");
    EXPECT_TRUE(waitFor([&]() {
        answer.clear();
        sendText(reader, "/dev4323/cpus/0/userregs/4 ?\n");
        return readUntil(reader, "/DEV4323/CPUS/0/USERREGS/4: 305419896\r\n", answer,
                         std::chrono::milliseconds(500));
    })) << answer;
    ::close(reader);
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
