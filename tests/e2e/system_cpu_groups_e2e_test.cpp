// The connect-time image check through the veRodove program with a simulated instrument in
// another process: an instrument that runs a foreign image is given up, programmed at the
// next scan and then given the embedded image's digest; one that runs the embedded image is
// left alone. Then the real-time CPU group of a running instrument: printed text reaches a
// subscriber of OUTPUT, and user registers travel to the instrument and back.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

std::string logOf(const Process& p) {
    return p.standardOutput() + p.standardError();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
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
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found + step.size();
    }
}

// One command on the simulator's control socket; returns its answer.
std::string simControl(const std::filesystem::path& socketPath, const std::string& command) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return "no control socket";
    }
    sendText(s, command + "\n");
    std::string answer;
    readUntil(s, "\n", answer, std::chrono::seconds(10));
    ::close(s);
    return answer;
}

class SystemCpuGroupsE2E : public ::testing::Test {
  protected:
    void start(std::vector<std::string> simArgs) {
        control_ = folder_.path / "sim.ctl";
        simArgs.insert(simArgs.end(), {"--control", control_.string()});
        sim_ = std::make_unique<Process>(VERODOVE_SIM_PATH, simArgs, folder_, "sim");
        ASSERT_TRUE(waitFor([&]() { return std::filesystem::exists(control_); })) << logOf(*sim_);
        port_ = freePort();
        server_ = std::make_unique<Process>(
            VERODOVE_SERVER_PATH,
            std::vector<std::string>{"--port", std::to_string(port_), "--debug", "1"}, folder_,
            "server");
    }
    void TearDown() override {
        if (client_ >= 0) {
            ::close(client_);
        }
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->waitExit(), 0) << logOf(*server_);
        }
    }

    bool logged(const std::string& text, std::size_t times = 1) {
        return waitFor([&]() { return occurrences(logOf(*server_), text) >= times; },
                       std::chrono::seconds(40));
    }

    TestFolder folder_;
    std::filesystem::path control_;
    int client_ = -1;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> server_;
    std::uint16_t port_ = 0;
};

TEST_F(SystemCpuGroupsE2E, ForeignImageIsReplacedAndItsDigestStored) {
    start({"--serial", "4321", "--old-image"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4321', 1.")) << logOf(*server_);
    const std::string log = logOf(*server_);
    expectInOrder(
        log, {"FEATURELIST_DONE!", "KT5_RTKSTATUS_RUNNING.", "HWRevision: ", "init command handler",
              "Comparing bitstream hashes.", "There is an old bitstream running!",
              "Program bitstream.", "storing bitstream hash", "KT5_RTKSTATUS_RUNNING.",
              "HWRevision: ", "PushDeviceMessage: 'DEV4321', 1."});
    EXPECT_EQ(occurrences(log, "There is an old bitstream running!"), 1u);
    EXPECT_EQ(occurrences(log, "Comparing bitstream hashes."), 1u);
    EXPECT_TRUE(server_->running());
}

TEST_F(SystemCpuGroupsE2E, EmbeddedImageIsKeptWithoutUpload) {
    start({"--serial", "4322"});
    ASSERT_TRUE(logged("Comparing bitstream hashes.")) << logOf(*server_);
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4322', 1.")) << logOf(*server_);
    const std::string log = logOf(*server_);
    EXPECT_EQ(log.find("Program bitstream."), std::string::npos) << log;
    EXPECT_EQ(log.find("old bitstream"), std::string::npos) << log;
    EXPECT_EQ(log.find("storing bitstream hash"), std::string::npos) << log;
}

TEST_F(SystemCpuGroupsE2E, CpuOutputAndUserRegistersReachClients) {
    start({"--serial", "4323"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4323', 1.")) << logOf(*server_);
    client_ = connectWhenListening(port_, *server_);
    ASSERT_GE(client_, 0) << logOf(*server_);
    std::string received;
    ASSERT_TRUE(readUntil(client_, "\r\n", received));

    sendText(client_, "subs /dev4323/cpus/0/output\n");
    ASSERT_TRUE(waitFor([&]() {
        return simControl(control_, "print kt5-4323 hello from the CPU") == "OK\n" &&
               readUntil(client_, "hello from the CPU", received, std::chrono::milliseconds(500));
    })) << received
        << logOf(*server_);

    received.clear();
    sendText(client_, "/dev4323/cpus/0/userregs/3 4000000000\n");
    sendText(client_, "/dev4323/cpus/0/userregs/3 ?\n");
    EXPECT_TRUE(readUntil(client_, "/DEV4323/CPUS/0/USERREGS/3: 4000000000\r\n", received))
        << received;
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
