// The connect-time image check through the veRodove program with a simulated instrument in
// another process: an instrument that runs a foreign image is given up, programmed at the
// next scan and then given the embedded image's digest; one that runs the embedded image is
// left alone.
#include <gtest/gtest.h>

#include <string>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

// Runs a simulated instrument and the server as two processes and judges the connect sequence
// mainly by what the server writes. start launches the simulator before the server, and logged
// polls the output until a message has appeared often enough. Each test then takes one snapshot
// and checks order, counts or absences in it. The snapshot places all standard output ahead of
// standard error, so positions reflect time only within one stream.
std::string logOf(const Process& p) {
    return p.standardOutput() + p.standardError();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Checks that `steps` appear in this order in `log`.
void expectInOrder(const std::string& log, const std::vector<std::string>& steps) {
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = log.find(step, at);
        // A failed ASSERT leaves only this helper; the calling test carries on with its remaining
        // checks.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        // Searching resumes behind the match, so a step listed twice needs two separate
        // occurrences in the log.
        at = found + step.size();
    }
}

class ConnectChecksE2E : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& simArgs) {
        sim_ = std::make_unique<Process>(VERODOVE_SIM_PATH, simArgs, folder_, "sim");
        port_ = freePort();
        server_ = std::make_unique<Process>(
            VERODOVE_SERVER_PATH,
            std::vector<std::string>{"--port", std::to_string(port_), "--debug", "1"}, folder_,
            "server");
    }
    void TearDown() override {
        // The pointer is still null when a test ends before start has created the server.
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->waitExit(), 0) << logOf(*server_);
        }
    }

    bool logged(const std::string& text, std::size_t times = 1) {
        return waitFor([&]() { return occurrences(logOf(*server_), text) >= times; },
                       std::chrono::seconds(40));
    }

    // Members are destroyed in reverse order, so the folder goes last, after both processes that
    // were given it.
    TestFolder folder_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ConnectChecksE2E, ForeignImageIsReplacedAndItsDigestStored) {
    start({"--serial", "4321", "--old-image"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4321', 1.")) << logOf(*server_);
    const std::string log = logOf(*server_);
    // The running status and HWRevision are listed on both sides of the programming steps, so the
    // instrument must come up a second time afterwards.
    expectInOrder(
        log, {"FEATURELIST_DONE!", "KT5_RTKSTATUS_RUNNING.", "HWRevision: ", "init command handler",
              "Comparing bitstream hashes.", "There is an old bitstream running!",
              "Program bitstream.", "storing bitstream hash", "KT5_RTKSTATUS_RUNNING.",
              "HWRevision: ", "PushDeviceMessage: 'DEV4321', 1."});
    EXPECT_EQ(occurrences(log, "There is an old bitstream running!"), 1u);
    // One comparison across both connects: the instrument is not compared again after being
    // programmed.
    EXPECT_EQ(occurrences(log, "Comparing bitstream hashes."), 1u);
    EXPECT_TRUE(server_->running());
}

TEST_F(ConnectChecksE2E, EmbeddedImageIsKeptWithoutUpload) {
    start({"--serial", "4322"});
    // Waiting for the comparison first proves the check really ran, so the missing messages below
    // can't come from it being skipped.
    ASSERT_TRUE(logged("Comparing bitstream hashes.")) << logOf(*server_);
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4322', 1.")) << logOf(*server_);
    const std::string log = logOf(*server_);
    // The device has already been announced when the snapshot is taken; an upload before that
    // point would show up in it.
    EXPECT_EQ(log.find("Program bitstream."), std::string::npos) << log;
    EXPECT_EQ(log.find("old bitstream"), std::string::npos) << log;
    EXPECT_EQ(log.find("storing bitstream hash"), std::string::npos) << log;
}

}  // namespace
}  // namespace trlab::e2e
