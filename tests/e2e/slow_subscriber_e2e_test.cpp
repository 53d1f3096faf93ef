// A client that subscribes to everything, asks for far more than it will ever read and never
// reads must not hold up anybody else: two clients that ask for a device value and a server
// value every quarter second get every answer, and the silent client's requests wait.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

class SlowSubscriberE2E : public SimulatorServerE2E {
  protected:
    void TearDown() override {
        if (silent_ >= 0) {
            ::shutdown(silent_, SHUT_RDWR);  // a sender the server no longer reads gives up
        }
        if (flood_.joinable()) {
            flood_.join();
        }
        for (int s : {other_, silent_}) {
            if (s >= 0) {
                ::close(s);
            }
        }
        SimulatorServerE2E::TearDown();
    }
    bool logged(const std::string& text) { return server_->log().find(text) != std::string::npos; }

    // One round of the two questions; false when an answer does not come (a stall).
    static bool askBoth(int socket) {
        std::string received;
        sendText(socket, "/dev1234/clockbase ?\n/qx/about/revision ?\n");
        return readUntil(socket, "/DEV1234/CLOCKBASE: 210000000\r\n", received,
                         std::chrono::seconds(3)) &&
               readUntil(socket, "/QX/ABOUT/REVISION: 38985\r\n", received,
                         std::chrono::seconds(3));
    }

    int other_ = -1;
    int silent_ = -1;
    std::thread flood_;
};

// A subscriber to everything that floods listings and reads nothing: the others keep being
// answered all along; the server stops reading its requests once their answers wait unread
// (they stay in the connection) instead of ending it.
TEST_F(SlowSubscriberE2E, ClientThatNeverReadsStallsNobodyAndIsNoLongerRead) {
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
    startServer();
    ASSERT_NO_FATAL_FAILURE(connectClient());
    ASSERT_TRUE(waitFor([&]() { return askBoth(client_); })) << server_->log();
    other_ = connectWhenListening(port_, *server_);
    ASSERT_GE(other_, 0);
    ASSERT_TRUE(askBoth(other_));

    silent_ = connectWhenListening(port_, *server_, 4096);
    ASSERT_GE(silent_, 0);
    flood_ = std::thread([this]() {
        std::string requests = "subs /*\n";
        for (int i = 0; i < 20000; ++i) {
            requests += "tr /\n";
        }
        sendText(silent_, requests);  // gives up when the connection is shut down
    });

    // The two keep asking while the silent client's answers pile up and its requests wait.
    for (int rounds = 0; rounds < 20; ++rounds) {
        ASSERT_TRUE(askBoth(client_)) << "round " << rounds << "\n" << server_->log();
        ASSERT_TRUE(askBoth(other_)) << "round " << rounds << "\n" << server_->log();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(logged("will be forcibly terminated")) << server_->log();
    ::shutdown(silent_, SHUT_RDWR);
    flood_.join();
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
